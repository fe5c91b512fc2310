// The failure counts stay within their bound whatever is tried, and a flood of new names evicts
// the flood, not a lock in force; the throttle over it counts, locks at exactly N, resets on a
// success and reads its file back after a restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "service/failure_table.h"
#include "service/login_throttle.h"
#include "tests/support/temp_dir.h"

namespace {

// In milliseconds, like the other times handed to the table: 900,000 ms, or 15 minutes.
constexpr int64_t kWindow = 900 * 1000;

// The clock moves from 1 to just 100 during the flood, far short of the lock's end at 600,000 and
// the window of 900,000. So no entry ages out, and the bound can hold only by eviction. The fixed
// seed gives the same names on every run.
TEST(FailureTable, AMillionRandomNamesStayWithinTheBoundAndLeaveTheLocksInPlace) {
  FailureTable table(1000);
  table.addFailure("realm\nvictim", 0, kWindow);
  table.lock("realm\nvictim", 600 * 1000, kWindow);
  std::mt19937_64 random(7);
  for (int i = 0; i < 1000000; ++i) {
    table.addFailure("realm\n" + std::to_string(random()), 1 + i / 10000, kWindow);
    ASSERT_LE(table.size(), 1000u);
  }
  const FailureRecord* victim = table.find("realm\nvictim", 200, kWindow);
  ASSERT_NE(victim, nullptr) << "the flood evicted a lock in force";
  EXPECT_EQ(victim->lockedUntilMs, 600 * 1000);
  // A lock that has ended, and a window that has passed, are forgotten.
  EXPECT_EQ(table.find("realm\nvictim", 600 * 1000, kWindow), nullptr);
  // Both ends are exclusive: at exactly kWindow the count is already gone, as the lock above is at
  // exactly 600,000, although the window since its failure still runs then.
  table.addFailure("realm\nlate", 0, kWindow);
  EXPECT_EQ(table.find("realm\nlate", kWindow, kWindow), nullptr);
}

// The table holds two entries, both locked, when "c" comes in at time 1. The lock on "b" ends at
// 300 and the one on "a" at 500, so "b" has to make room.
TEST(FailureTable, WhenEveryEntryIsLockedTheLockThatEndsFirstGoes) {
  FailureTable table(2);
  for (const auto& [key, until] : {std::pair<std::string, int64_t>{"a", 500}, {"b", 300}}) {
    table.addFailure(key, 0, kWindow);
    table.lock(key, until, kWindow);
  }
  table.addFailure("c", 1, kWindow);
  EXPECT_NE(table.find("a", 2, kWindow), nullptr);
  EXPECT_EQ(table.find("b", 2, kWindow), nullptr);
  EXPECT_NE(table.find("c", 2, kWindow), nullptr);
}

TEST(LoginThrottle, LocksAtExactlyNResetsOnSuccessAndKeepsItsCountsAcrossARestart) {
  TempDir dir;
  std::string error;
  const std::unique_ptr<StateFolder> folder = StateFolder::open(dir.path() + "/state", &error);
  ASSERT_TRUE(folder) << error;
  // Both throttles read the time through a lambda that captures now by reference, so changing it
  // here moves their clock.
  int64_t now = 1000000;
  ThrottleSettings settings;
  settings.maxFailures = 3;
  {
    LoginThrottle throttle(settings, [&] { return now; }, folder.get());
    // With a limit of 3, the success wipes the first failure, and of the three after it the last
    // one locks. Those three spell the name differently and still add up, while the same name in
    // another realm stays free.
    EXPECT_EQ(throttle.record("system", "jdoe", 0, true), "counted");
    EXPECT_EQ(throttle.record("system", "jdoe", 0, false), "none") << "a success resets";
    EXPECT_EQ(throttle.record("system", "jdoe", 0, true), "counted");
    EXPECT_EQ(throttle.record("system", "TESTHOST\\JDoe", 0, true), "counted") << "one account";
    EXPECT_FALSE(throttle.check("system", "jdoe", 0).locked);
    EXPECT_EQ(throttle.record("system", "jdoe@testhost", 0, true), "locked");
    EXPECT_EQ(throttle.check("system", "jdoe", 0).retryAfterSeconds, 600);
    EXPECT_FALSE(throttle.check("other-realm", "jdoe", 0).locked);
    ASSERT_EQ(throttle.save(&error), 0) << error;
  }
  // Of the 600 seconds of the lock 100 have passed, so the throttle that reads the saved file must
  // report 500. Another 500 seconds reach the exact end of the lock, where the name is free again.
  now += 100 * 1000;
  LoginThrottle restarted(settings, [&] { return now; }, folder.get());
  ASSERT_EQ(restarted.load(&error), 0) << error;
  const LoginThrottle::Verdict verdict = restarted.check("system", "jdoe", 0);
  EXPECT_TRUE(verdict.locked);
  EXPECT_EQ(verdict.retryAfterSeconds, 500);
  // The client failed 4 times, past the 3 it is allowed: its answers wait.
  EXPECT_EQ(verdict.delay.count(), 500);
  now += 500 * 1000;
  EXPECT_FALSE(restarted.check("system", "jdoe", 0).locked);
}

TEST(LoginThrottle, ACountsFileThatIsNotOursIsReadAsFarAsItCanBe) {
  TempDir dir;
  std::string error;
  const std::unique_ptr<StateFolder> folder = StateFolder::open(dir.path() + "/state", &error);
  ASSERT_TRUE(folder) << error;
  const struct {
    const char* text;
    bool loads;
  } cases[] = {
      {"", false},
      {"something else\nN 00 1 1 1\n", false},
      {"qor-faillock 1\nN zz 1 1 0\nN 730a6a 1 1 0 extra\nC 30 -1 1 0\n", false},
      {"qor-faillock 1\nN 730a6a 2 1 0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // O_TRUNC clears the text of the case before, as all cases write to the same file.
    const int fd = folder->openFile("faillock", O_WRONLY | O_CREAT | O_TRUNC, &error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_EQ(::write(fd, c.text, strlen(c.text)), static_cast<ssize_t>(strlen(c.text)));
    ::close(fd);
    LoginThrottle throttle(ThrottleSettings(), [] { return int64_t{2}; }, folder.get());
    EXPECT_EQ(throttle.load(&error) == 0, c.loads) << error;
    // A load that fails must leave no names behind, even from a file of several lines.
    EXPECT_EQ(throttle.namesHeld(), c.loads ? 1u : 0u);
  }
}

}  // namespace
