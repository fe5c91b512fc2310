// A realm's cache lifetimes: the service's defaults, overridden by the extensions of the
// realm's first directory URL; a value that is no whole number in range keeps the default and
// says so.
#include "service/cache/cache_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(RealmCacheSettings, TheFirstUrlsExtensionsOverrideTheDefaults) {
  const CacheSettings defaults{300, 60, 3};
  struct Case {
    const char* directory;
    CacheSettings expected;
    const char* warning;  // a part of it; empty: none
  };
  const Case cases[] = {
      {"ldap://h/dc=x", {300, 60, 3}, ""},
      {"ldap://h/dc=x????x-cache-ttl=30", {30, 60, 3}, ""},
      {"ldap://h/dc=x????X-Cache-TTL=30,X-OFFLINE-DAYS=7", {30, 60, 7}, ""},
      {"ldap://h/dc=x????x-starttls,x-cache-negative-ttl=5,x-offline-days=0", {300, 5, 0}, ""},
      {"ldap://h/dc=x???" "?!x-offline-days=7", {300, 60, 7}, ""},
      {"ldap://h/dc=x????x-cache-ttl=60 ldap://g/dc=x????x-cache-ttl=1", {60, 60, 3}, ""},
      {"ldap://h/dc=x????x-cache-ttl=-1", {300, 60, 3}, "x-cache-ttl=-1 is not a whole number"},
      {"ldap://h/dc=x????x-offline-days=9999", {300, 60, 3}, "from 0 to 3650"},
      {"ldap://h/dc=x????x-cache-ttl", {300, 60, 3}, "x-cache-ttl="},
      {"ldap://h/dc=x?cn??", {300, 60, 3}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    std::string warning;
    const CacheSettings got = realmCacheSettings(c.directory, defaults, &warning);
    EXPECT_EQ(got.positiveSeconds, c.expected.positiveSeconds);
    EXPECT_EQ(got.negativeSeconds, c.expected.negativeSeconds);
    EXPECT_EQ(got.offlineDays, c.expected.offlineDays);
    if (*c.warning == '\0') {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    }
  }
}

}  // namespace
