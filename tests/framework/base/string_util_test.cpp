// String helpers, error texts, the log and contract checks.
#include "framework/base/string_util.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/base/qor_assert.h"

namespace {

TEST(StringUtil, ToLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(toLower("AbC-Z09_\xc3\x89"), "abc-z09_\xc3\x89");
  EXPECT_EQ(toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(StringUtil, CompareNoCase) {
  struct Case {
    const char* a;
    const char* b;
    int length;
    int sign;
  };
  const Case cases[] = {
      {"Admin", "aDMIN", -1, 0}, {"abc", "abd", -1, -1}, {"abd", "ABC", -1, 1},
      {"ab", "abc", -1, -1},     {"abc", "ab", -1, 1},   {"abcX", "ABCy", 3, 0},
      {"ab", "abc", 2, 0},       {"ab", "abc", 3, -1},   {"x", "y", 0, 0},
      {"", "", -1, 0},
  };
  for (const Case& c : cases) {
    const int r = compareNoCase(c.a, c.b, c.length);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b << " / " << c.length;
  }
}

TEST(StringUtil, FnmatchWithAndWithoutCase) {
  EXPECT_EQ(fnmatchU("adm*", "admin", 0), 0);
  EXPECT_NE(fnmatchU("ADM*", "admin", 0), 0);
  EXPECT_EQ(fnmatchU("ADM*", "admin", QOR_FNM_CASEFOLD), 0);
  EXPECT_EQ(fnmatchU("u?er[0-9]", "user7", 0), 0);
  EXPECT_NE(fnmatchU("user", "user2", 0), 0);
  EXPECT_EQ(fnmatchU("*", "", 0), 0);
  // A NUL must not cut either string short.
  EXPECT_NE(fnmatchU("user", std::string("user\0x", 6), 0), 0);
  EXPECT_NE(fnmatchU(std::string("u*\0", 3), "user", 0), 0);
}

TEST(ErrorMessage, FormatsAnyLength) {
  const std::string longText(10000, 'x');
  setErrorMessage("[%s] %d", longText.c_str(), 42);
  EXPECT_EQ(getErrorMessage(), "[" + longText + "] 42");
  setErrorMessage("%s", getErrorMessage().c_str());  // its own text as argument
  EXPECT_EQ(getErrorMessage(), "[" + longText + "] 42");
  clearErrorMessage();
  EXPECT_EQ(getErrorMessage(), "");
  EXPECT_EQ(invalidArgument(), -1);
  EXPECT_EQ(getErrorMessage(), "Invalid argument");
}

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
  Log("user %s not found", "evil\nforged line\x1b[0m");
  Logger::put("plain");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "user evil?forged line?[0m not found");
  EXPECT_EQ(lines_[1], "plain");
}

TEST_F(LogTest, AssertLogsConditionAndPlaceAndYieldsFalse) {
  const int* missing = nullptr;
  const bool held = QOR_ASSERT(missing != nullptr);
  EXPECT_FALSE(held);
  EXPECT_TRUE(QOR_ASSERT(lines_.size() == 1));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("assertion failed: missing != nullptr at ", 0), 0u) << lines_[0];
  EXPECT_NE(lines_[0].find("string_util_test.cpp:"), std::string::npos) << lines_[0];
}

TEST(LogDefault, EmptySinkRestoresStandardError) {
  Logger::setSink(nullptr);
  testing::internal::CaptureStderr();
  Log("to stderr %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 1\n");
}

}  // namespace
