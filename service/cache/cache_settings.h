// How long a directory realm's cache keeps its answers, and for how long offline logins are
// allowed: the service's defaults (--cache-ttl, --cache-negative-ttl, --offline-days), which a
// realm's directory URL may override with the extensions x-cache-ttl=SECONDS,
// x-cache-negative-ttl=SECONDS and x-offline-days=DAYS (the directory back end passes over
// extensions it does not know that are not marked critical).
//
// Threads: plain values and functions.
#pragma once

#include <cstdint>
#include <string>

struct CacheSettings {
  int64_t positiveSeconds = 300;  // a found principal, name, SID or token
  int64_t negativeSeconds = 60;   // "not found"
  int64_t offlineDays = 3;        // after the last online login; 0: no offline logins
};

// `defaults` with what the realm's `directory` text overrides. A value that is no whole number
// in range keeps the default and is named in *warning (empty when there is none).
CacheSettings realmCacheSettings(const std::string& directory, const CacheSettings& defaults,
                                 std::string* warning);
