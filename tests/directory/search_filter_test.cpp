// Filters built from outside text: what each value and pattern becomes, and that a value can
// never change what a filter selects.
#include <gtest/gtest.h>

#include <string>

#include "directory/search_filter.h"
#include "tests/directory/fake_directory.h"

namespace {

TEST(SearchFilter, ValuesAreEscapedAsRfc4515Says) {
  const struct {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"jdoe", "jdoe"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"j\xc3\xbcrgen", "j\\c3\\bcrgen"},
      {"tab\tnew\n", "tab\\09new\\0a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.escaped, escapeFilterValue(c.value)) << c.value;
}

TEST(SearchFilter, ShellPatternsBecomeTheWidestSubstringFilter) {
  const struct {
    std::string pattern;
    std::string filter;
  } cases[] = {
      {"jdoe", "(uid=jdoe)"},
      {"*", "(uid=*)"},
      {"**", "(uid=*)"},
      {"adm*", "(uid=adm*)"},
      {"*min*", "(uid=*min*)"},
      {"a?c", "(uid=a*c)"},
      {"user[0-4]*", "(uid=user*)"},
      {"[!x]y", "(uid=*y)"},
      {"[]a]b", "(uid=*b)"},
      {"[abc", "(uid=[abc)"},  // no closing bracket: fnmatch takes "[" literally
      {"lit\\*eral", "(uid=lit\\2aeral)"},
      {"x)(cn=*", "(uid=x\\29\\28cn=*)"},
      {"trailing\\", "(uid=trailing\\5c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter, patternFilter("uid", c.pattern)) << c.pattern;
}

// An OID could name a password or membership attribute past the checks that go by name.
TEST(SearchFilter, AttributeNamesAreNamesNotOids) {
  for (const char* good : {"uid", "sAMAccountName", "x-custom"}) {
    EXPECT_TRUE(isAttributeName(good)) << good;
  }
  for (const char* bad : {"", "uid)", "(uid", "u id", "1.", ".1", "1..2", "-x", "uid=x", "*", "ü",
                          "2.5.4.35", "1.2.840.113556.1.4.90"}) {
    EXPECT_FALSE(isAttributeName(bad)) << bad;
  }
}

TEST(SearchFilter, DnValuesAreEscapedAsRfc4514Says) {
  EXPECT_EQ("comma\\,plus\\+quote\\\"semi\\;\\<lt\\>",
            escapeDnValue("comma,plus+quote\"semi;<lt>"));
  EXPECT_EQ("\\#hash#", escapeDnValue("#hash#"));
  EXPECT_EQ("\\ lead and trail\\ ", escapeDnValue(" lead and trail "));
  EXPECT_EQ("a\\\\b\\=c", escapeDnValue("a\\b=c"));
  EXPECT_EQ("nul\\00", escapeDnValue(std::string("nul\0", 4)));
}

// The decisive property, checked with a filter evaluator: a name that holds filter syntax
// finds exactly the entry that bears that name, never another.
TEST(SearchFilter, AValueNeverChangesWhatTheFilterSelects) {
  const DirectoryEntry jdoe =
      fake_directory::entry("uid=jdoe", {{"objectClass", {"account"}}, {"uid", {"jdoe"}}});
  const DirectoryEntry odd =
      fake_directory::entry("uid=odd", {{"objectClass", {"account"}}, {"uid", {"*)(uid=*"}}});
  for (const char* name : {"*)(uid=*", "*", "jdoe)(|(uid=*", "\\2a", "jdoe\\"}) {
    const std::string filter = allOf({"(objectClass=*)", equalityFilter("uid", name)});
    EXPECT_FALSE(fake_directory::FilterMatcher(filter, jdoe).matches()) << filter;
    EXPECT_EQ(std::string(name) == "*)(uid=*", fake_directory::FilterMatcher(filter, odd).matches())
        << filter;
  }
}

}  // namespace
