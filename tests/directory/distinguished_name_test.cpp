// Distinguished names as the back end compares them: two spellings of one name are equal,
// whether the DN is plain enough to be lower-cased as it stands or has to go through the parser.
#include <gtest/gtest.h>

#include <string>

#include "directory/distinguished_name.h"

namespace {

TEST(CanonicalDn, SpellingsOfOneNameAreEqual) {
  const struct {
    const char* plain;  // written as the parser writes it, letter case aside
    const char* other;  // the same name, spelled otherwise
  } cases[] = {
      {"uid=jdoe,ou=people,dc=example,dc=org", "UID=JDoe, OU=People, DC=Example, DC=org"},
      {"cn=group00007,ou=groups,dc=example,dc=test",
       "cn = group00007 , ou=groups,dc=example,dc=test"},
      {"uid=j.doe_2-x,dc=x", "uid=j.doe_2-x , dc=x"},
      {"cn=nest1,ou=groups,dc=x", "cn=\\6eest1,ou=groups,dc=x"},
      {"dc=x", " dc=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plain, canonicalDn(c.plain)) << c.plain;
    EXPECT_EQ(canonicalDn(c.plain), canonicalDn(c.other)) << c.other;
  }
}

// Names that need the parser keep what sets them apart.
TEST(CanonicalDn, NamesThatNeedTheParserStayDistinct) {
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {"cn=Doe\\, John,ou=people,dc=x", "cn=Doe,cn=John,ou=people,dc=x"},
      {"cn=a+uid=b,dc=x", "cn=a,uid=b,dc=x"},
      {"cn=J\\C3\\BCrgen,dc=x", "cn=Jurgen,dc=x"},
      {"cn=a b,dc=x", "cn=ab,dc=x"},
  };
  for (const auto& c : cases) EXPECT_NE(canonicalDn(c.a), canonicalDn(c.b)) << c.a;
  EXPECT_EQ(canonicalDn("cn=Doe\\, John,ou=people,dc=x"),
            canonicalDn("CN=doe\\, john, OU=People,dc=X"));
  EXPECT_EQ("", canonicalDn(""));
  EXPECT_EQ("not a dn", canonicalDn("Not A DN"));
}

}  // namespace
