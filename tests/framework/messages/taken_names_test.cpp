// The names a listing has taken: each name and domain once, told apart by where the name ends,
// through every growth of the table.
#include "framework/messages/taken_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TakenNames, ANameAndDomainAreTakenOnceAndPartWhereTheNameEnds) {
  QORTakenNames taken;
  struct Case {
    std::string name, domain;
    bool fresh;
  };
  const Case cases[] = {
      {"ab", "", true},
      {"a", "b", true},  // the same bytes, split elsewhere: another name
      {"", "ab", true},
      {"", "", true},
      {"ab", "", false},
      {"a", "b", false},
      {std::string("a\0b", 3), "", true},  // a NUL is a byte of the name like any other
      {"a", std::string("\0b", 2), true},
      {std::string("a\0b", 3), "", false},
      {"AB", "", true},  // compared byte for byte, as the set compares them
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fresh, taken.take(c.name, c.domain)) << c.name << "/" << c.domain;
  }
}

TEST(TakenNames, EveryNameStaysTakenAsTheTableGrows) {
  QORTakenNames taken;
  constexpr int kNames = 5000;
  for (int i = 0; i < kNames; ++i) ASSERT_TRUE(taken.take("user" + std::to_string(i), "")) << i;
  for (int i = 0; i < kNames; ++i) EXPECT_FALSE(taken.take("user" + std::to_string(i), "")) << i;
  EXPECT_TRUE(taken.take("user" + std::to_string(kNames), ""));
}

}  // namespace
