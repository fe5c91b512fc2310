// A request of the command line as the agent service's HTTP resources take it (the OpenAPI
// document service/openapi.yaml describes them): the method, the target (path and query) and
// the JSON body. The service reads it back into the same words (service/api_routes.h), so that
// qorauth as its client asks exactly what the words on its command line ask.
//
// Threads: plain functions.
#pragma once

#include <string>

#include "host/command_line.h"
#include "host/password_input.h"
#include "host/wiping_text.h"

struct ApiRequest {
  std::string method;  // GET, POST, PATCH, DELETE
  std::string target;  // /v1/... with its query
  WipingText body;     // the JSON body; empty for GET and DELETE. May hold the password.
};

// The request of `options` (a command other than plugins). `password` goes into the body of the
// commands that take one, when commandNeedsPassword says so.
void apiRequestOf(const Options& options, const SecretText& password, ApiRequest* out);

// `text` percent-encoded for a path segment or a query value (everything but A-Z a-z 0-9 - . _ ~).
std::string percentEncoded(const std::string& text);
