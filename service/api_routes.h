// The agent service's resources (service/openapi.yaml documents them): a method and a path of
// /v1/ become the words of one qorauth command, which are read by the command line's own rules
// (requestOptions: the lookups directly, everything else by the command line's parser), so that
// a request over the socket is checked by the same rules and refused with the same texts as the
// same request typed at a shell. Values go in as
// --option=VALUE and positional words after "--", so that no value can pass for an option.
//
// Threads: plain functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/request_fields.h"

struct RoutedRequest {
  // 0 when the route is known and its fields fit it; else the HTTP status of the refusal (404
  // no such resource, 405 not with that method, 400 fields that do not fit), `error` says why
  // and `allow` lists the methods of a known path.
  int refusal = 0;
  std::string error;
  std::string allow;
  bool health = false;              // /v1/health: no command
  bool metrics = false;             // /metrics: no command
  std::vector<std::string> words;   // the command's words, for requestOptions
};

// `path` without its query (/metrics, or under /v1/); `fields` from the query and the body; fields the route reads are
// taken out of it, what is left is refused as unknown.
RoutedRequest routeRequest(const std::string& method, const std::string& path,
                           RequestFields& fields);
