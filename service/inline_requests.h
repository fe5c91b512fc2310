// Which requests the I/O thread that read them may answer itself, without the hand-over to a
// worker (a wake-up of a worker, then of the client, on the path of every request): those whose
// answer cannot wait on anything but a local file or a mapped page, decided soundly before any
// part of them runs:
//
// - a lookup (sid NAME, name SID, token SID, users NAME, groups NAME; no --match) of the system
//   realm while its accounts are local files (system_account_sources.h); name and token, which
//   search every realm, only while the configuration has no directory realm;
// - a lookup of a directory realm that a live entry of the directory cache answers
//   (cached_request.h, liveAnswer), which never asks the directory nor waits on the cache's
//   writer.
//
// A client other than root is resolved through NSS (its account and groups), so it is answered
// here only while the accounts are local files. Anything else (directory asks, logins, listings,
// changes, realm edits, a cache miss) stays with the workers. Each of these is bounded, small
// work: one account's or one entry's answer, so that a connection's request delays the others
// of its I/O thread by no more than a worker's hand-over would.
//
// Threads: any I/O thread; uses only what RequestServices shares.
#pragma once

#include <functional>
#include <optional>

#include "host/client_context.h"
#include "host/command_line.h"
#include "host/request_outcome.h"
#include "service/request_handler.h"

// Whether any request may be answered here now: the accounts are local files, or the cache
// holds a directory realm. False spares the requests the I/O thread's reading of them before
// the worker reads them again.
bool mayAnswerAnyWithoutBlocking(const RequestServices& services);

// Whether the request may be answered here at all: false sends it to a worker before any part
// of it runs (not even the client's identity, which may be an NSS lookup).
bool mayAnswerWithoutBlocking(const Options& options, uid_t client,
                              const RequestServices& services);

// The outcome, answered here, or none when it is a worker's after all (a cache miss). `engine`
// runs the request as a worker would (through the cache where the service keeps one); it is
// called only where it cannot block. REQUIRES: mayAnswerWithoutBlocking said yes.
std::optional<RequestOutcome> outcomeWithoutBlocking(const Options& options,
                                                     const ClientIdentity& client,
                                                     const RequestServices& services,
                                                     const std::function<RequestOutcome()>& engine);
