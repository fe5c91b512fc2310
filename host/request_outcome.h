// What one request came to, before anything is printed: the engine's result and reply, or a
// usage error found only once the request met its target. qorauth prints it in-process; the
// agent service sends it to its clients (as the JSON object, or whole to qorauth as its client:
// host/outcome_wire.h), so that every side prints it with the same code.
//
// Threads: a plain record.
#pragma once

#include <string>

#include "framework/requests/request_local.h"
#include "host/cache_note.h"

struct RequestOutcome {
  int result = 0;
  QORRequestReply reply;  // the request's reply: its message text and answer
  int refusedRight = 0;   // the right whose lack refused the request (414), else 0
  std::string usageError;  // not empty: the arguments did not fit the target (exit 2)
  CacheNote cache;
};
