// String helpers, error texts, the log and contract checks.
#include "framework/base/string_util.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/base/qor_assert.h"

namespace {

// The bytes \xc3\x89 are a capital É in UTF-8 and come back unchanged: only A to Z are lowered, so
// multi-byte characters keep their bytes whatever the locale.
TEST(StringUtil, ToLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(toLower("AbC-Z09_\xc3\x89"), "abc-z09_\xc3\x89");
  // The explicit length 3 keeps the NUL inside the string. Built from the bare literal, it would
  // end after "A" and the "B" behind the NUL would go untested.
  EXPECT_EQ(toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(StringUtil, CompareNoCase) {
  struct Case {
    const char* a;
    const char* b;
    int length;
    int sign;
  };
  // A length of -1 compares the whole strings, any other length at most that many characters.
  // "abcX" and "ABCy" are equal at 3, while "ab" is less than "abc" at 3 because it ends first.
  // Length 0 compares nothing and so yields 0 even for "x" and "y".
  const Case cases[] = {
      {"Admin", "aDMIN", -1, 0}, {"abc", "abd", -1, -1}, {"abd", "ABC", -1, 1},
      {"ab", "abc", -1, -1},     {"abc", "ab", -1, 1},   {"abcX", "ABCy", 3, 0},
      {"ab", "abc", 2, 0},       {"ab", "abc", 3, -1},   {"x", "y", 0, 0},
      {"", "", -1, 0},
  };
  for (const Case& c : cases) {
    const int r = compareNoCase(c.a, c.b, c.length);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 first: a result of
    // -32 gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b << " / " << c.length;
  }
}

TEST(StringUtil, FnmatchWithAndWithoutCase) {
  // As with fnmatch, 0 means a match and any other value means none.
  EXPECT_EQ(fnmatchU("adm*", "admin", 0), 0);
  EXPECT_NE(fnmatchU("ADM*", "admin", 0), 0);
  EXPECT_EQ(fnmatchU("ADM*", "admin", QOR_FNM_CASEFOLD), 0);
  EXPECT_EQ(fnmatchU("u?er[0-9]", "user7", 0), 0);
  EXPECT_NE(fnmatchU("user", "user2", 0), 0);
  EXPECT_EQ(fnmatchU("*", "", 0), 0);
  // A NUL must not cut either string short.
  EXPECT_NE(fnmatchU("user", std::string("user\0x", 6), 0), 0);
  // Cut at its NUL, this pattern would be "u*" and match "user". The mismatch shows that the NUL
  // counts as a character of the pattern.
  EXPECT_NE(fnmatchU(std::string("u*\0", 3), "user", 0), 0);
}

// Names are UTF-8 whatever the locale of the program (tests run in the C locale): letter case
// is ignored beyond ASCII and '?' is one character, not one byte.
TEST(StringUtil, FnmatchReadsUtf8) {
  const std::string jose = "jos\xc3\xa9";     // josé
  const std::string JOSE = "JOS\xc3\x89";     // JOSÉ
  const std::string oe = "\xc3\x98ystein";   // Øystein
  EXPECT_EQ(fnmatchU(JOSE, jose, QOR_FNM_CASEFOLD), 0);
  EXPECT_EQ(fnmatchU(jose, JOSE, QOR_FNM_CASEFOLD), 0);
  // The literal is split before the last "a" because a hex escape takes in every hex digit that
  // follows: "\xada" would be read as one escape too large for a char.
  EXPECT_EQ(fnmatchU("*\xc3\x89*", "Jos\xc3\xa9 Garc\xc3\xad" "a", QOR_FNM_CASEFOLD), 0);
  EXPECT_EQ(fnmatchU("\xc3\xb8y*", oe, QOR_FNM_CASEFOLD), 0);
  EXPECT_NE(fnmatchU(JOSE, jose, 0), 0) << "case counts without the flag";
  // é is the two bytes c3 a9. A '?' that took one byte would leave a9 over and the match would
  // fail.
  EXPECT_EQ(fnmatchU("jos?", jose, 0), 0);
  EXPECT_EQ(fnmatchU("[[:upper:]]*", JOSE, 0), 0);
  // Bytes that are no UTF-8 (a Latin-1 name) still match, as bytes.
  EXPECT_EQ(fnmatchU("JOS*", "jos\xe9", QOR_FNM_CASEFOLD), 0);
  // ff and fe occur nowhere in valid UTF-8. The fallback to bytes must still let '*' match them,
  // yet not turn into a match for every pattern, which the next check rules out.
  EXPECT_EQ(fnmatchU("*", "\xff\xfe", 0), 0);
  EXPECT_NE(fnmatchU("x*", "\xff", 0), 0);
}

TEST(StringUtil, PatternProblems) {
  // A ']' right after '[' or '[!' is a member of the set and does not close it, so "[]]" is
  // complete while "[]" is not. A ']' with no open bracket, as in "a]b", is an ordinary character.
  for (const char* good : {"", "*", "adm*", "[abc]", "[!a]x", "[]]", "[!]]", "[a-z]*", "\\[",
                           "[[:alpha:]]", "[[:digit:][:upper:]]", "[[=a=]]", "[[.-.]]", "[\\]]",
                           "a]b", "*=*"}) {
    EXPECT_EQ(patternProblem(good), "") << good;
  }
  // Each problem is a piece of the expected text, not all of it. Positions count from 1: the
  // bracket in "name[" has index 4 and is reported as 5. In "[\\]" the backslash takes the ']' as
  // a member, so nothing is left to close the set.
  const struct {
    std::string pattern;
    const char* problem;
  } bad[] = {
      {"[abc", "'[' at position 1 is never closed"},
      {"name[", "'[' at position 5 is never closed"},
      {"[]", "never closed"},
      {"[[:alpha:]", "never closed"},
      {"[\\]", "never closed"},
      {"abc\\", "lone backslash"},
      {"[[:alfa:]]", "[:alfa:] is no character class"},
      {std::string("a\0b", 3), "NUL"},
  };
  for (const auto& c : bad) {
    EXPECT_NE(patternProblem(c.pattern).find(c.problem), std::string::npos)
        << c.pattern << ": " << patternProblem(c.pattern);
  }
}

TEST(ErrorMessage, FormatsAnyLength) {
  // The formatted text has 1 + 10000 + 4 = 10005 characters, so a smaller fixed buffer would show
  // up as a cut message.
  const std::string longText(10000, 'x');
  setErrorMessage("[%s] %d", longText.c_str(), 42);
  EXPECT_EQ(getErrorMessage(), "[" + longText + "] 42");
  // The argument may point into the stored message itself, so the new text must be complete before
  // the old one is overwritten.
  setErrorMessage("%s", getErrorMessage().c_str());  // its own text as argument
  EXPECT_EQ(getErrorMessage(), "[" + longText + "] 42");
  clearErrorMessage();
  EXPECT_EQ(getErrorMessage(), "");
  EXPECT_EQ(invalidArgument(), -1);
  EXPECT_EQ(getErrorMessage(), "Invalid argument");
}

// Collects log lines in a vector instead of letting them out. The sink captures this fixture, so
// TearDown must put the former sink back before the fixture is destroyed, or later log calls would
// write into a dead object.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = Logger::setSink([this](const std::string& l) { lines_.push_back(l); });
  }
  void TearDown() override { Logger::setSink(previous_); }
  std::vector<std::string> lines_;

 private:
  Logger::Sink previous_;
};

TEST_F(LogTest, LinesAreOneLineEach) {
  // The line feed and the escape byte each become one '?', so a logged value can neither start a
  // second line nor send a terminal sequence. The "[0m" after the escape is printable and stays.
  Log("user %s not found", "evil\nforged line\x1b[0m");
  Logger::put("plain");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "user evil?forged line?[0m not found");
  EXPECT_EQ(lines_[1], "plain");
}

TEST_F(LogTest, AssertLogsConditionAndPlaceAndYieldsFalse) {
  const int* missing = nullptr;
  // A failed condition is logged and handed back as false. The program runs on, so callers can
  // branch on the result.
  const bool held = QOR_ASSERT(missing != nullptr);
  EXPECT_FALSE(held);
  // A condition that holds logs nothing, which is why the count is still 1 in the next check.
  EXPECT_TRUE(QOR_ASSERT(lines_.size() == 1));
  ASSERT_EQ(lines_.size(), 1u);
  // Searching backwards from position 0 can only find the text at the very start, so this is a
  // test for a prefix.
  EXPECT_EQ(lines_[0].rfind("assertion failed: missing != nullptr at ", 0), 0u) << lines_[0];
  EXPECT_NE(lines_[0].find("string_util_test.cpp:"), std::string::npos) << lines_[0];
}

TEST(LogDefault, EmptySinkRestoresStandardError) {
  // Without a sink the line goes to standard error with a newline added. A sink gets the text
  // without one, as the "plain" line above shows.
  Logger::setSink(nullptr);
  testing::internal::CaptureStderr();
  Log("to stderr %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 1\n");
}

}  // namespace
