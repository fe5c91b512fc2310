// The bytes of a whole reply as HTTP/1.x sends them: the status line, the service's own headers
// and the reply's, the body. The connection's I/O thread and a worker that sends a small reply
// itself write the same bytes.
//
// Threads: a pure function, safe anywhere.
#pragma once

#include <string>

#include "service/request_handler.h"

// `version` as the request's (11 for HTTP/1.1); `keepAlive` false says the connection closes.
std::string replyBytes(const ServiceReply& reply, unsigned version, bool keepAlive);
