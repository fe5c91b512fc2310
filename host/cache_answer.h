// The answer of `cache list` and `cache flush`, which only the agent service gives (its
// directory cache, service/cache/): below the reply's root, one kCacheEntry per entry listed,
// or kCacheFlushed with the number of entries dropped. An entry holds its realm (kRealmId, GUID
// text), its kind (sid, name, token, user, group, login), its subject (the name or SID it is
// of), its age in seconds and whether it is live (within its lifetime), and for a kept "not
// found" kCacheNotFound. A login entry's age counts from the last online login.
//
// Threads: constants.
#pragma once

#include <cstdint>

namespace qor_cache_tag {
constexpr uint32_t kCacheEntry = 3300;
constexpr uint32_t kKind = 3301;
constexpr uint32_t kSubject = 3302;
constexpr uint32_t kAgeSeconds = 3303;
constexpr uint32_t kLive = 3304;
constexpr uint32_t kNotFound = 3305;
constexpr uint32_t kCacheFlushed = 3310;
}  // namespace qor_cache_tag
