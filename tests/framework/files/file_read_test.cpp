// Reading a regular file with a size cap: a file of exactly the cap is read whole, one byte more
// is refused, both by the size the file reports and by the bytes that reading finds.
#include "framework/files/file_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "framework/base/error.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

TEST(ReadRegularFile, AFileOfTheCapIsReadAndOneByteMoreIsRefused) {
  TempDir dir;
  // 65536 is the size of one read: the cap there is met by the first read or by the second.
  const struct {
    size_t size;
    size_t cap;
    bool read;
  } cases[] = {
      {0, 0, true},        {1, 0, false},        {9, 10, true},       {10, 10, true},
      {11, 10, false},     {65536, 65536, true}, {65537, 65536, false}, {65537, 65537, true},
      {131073, 131072, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("f" + std::to_string(c.size) + "-" + std::to_string(c.cap));
    const std::string bytes(c.size, 'x');
    std::ofstream(path, std::ios::binary) << bytes;
    std::string out = "untouched";
    const int rc = QORReadRegularFile(path, c.cap, &out);
    EXPECT_EQ(c.read ? 0 : -1, rc) << c.size << " bytes, cap " << c.cap;
    if (c.read) {
      EXPECT_EQ(bytes, out) << c.size;
    } else {
      EXPECT_EQ("untouched", out) << c.size;
      EXPECT_THAT(getErrorMessage(), HasSubstr("larger than " + std::to_string(c.cap) + " bytes"));
    }
  }
}

// A regular file of /proc reports size 0: only the count of the bytes read can hold the cap.
TEST(ReadRegularFile, TheCapHoldsForBytesThatTheReportedSizeDidNotAnnounce) {
  const std::string path = "/proc/self/comm";
  std::string whole;
  ASSERT_EQ(0, QORReadRegularFile(path, 4096, &whole)) << getErrorMessage();
  ASSERT_GT(whole.size(), 1u);
  std::string out;
  EXPECT_EQ(0, QORReadRegularFile(path, whole.size(), &out)) << getErrorMessage();
  EXPECT_EQ(whole, out);
  EXPECT_EQ(-1, QORReadRegularFile(path, whole.size() - 1, &out));
  EXPECT_THAT(getErrorMessage(), HasSubstr("larger than"));
}

}  // namespace
