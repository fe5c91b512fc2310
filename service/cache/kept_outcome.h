// A lookup's outcome as a realm's cache store keeps it (cache_keys.h), and the note an offline
// answer carries.
//
// Threads: plain functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "host/outcome_wire.h"
#include "host/request_outcome.h"

// A kept outcome; none for bytes that do not decode (the caller then drops the entry).
inline std::optional<RequestOutcome> decodedOutcome(const std::string& bytes) {
  RequestOutcome outcome;
  std::string error;
  if (decodeOutcome(bytes, &outcome, &error) != 0) return std::nullopt;
  return outcome;
}

// `outcome` as answered from the cache while the directory cannot be reached.
inline RequestOutcome offlineAnswer(RequestOutcome outcome, int64_t age) {
  outcome.cache.offline = true;
  outcome.cache.ageSeconds = std::max<int64_t>(0, age);
  return outcome;
}
