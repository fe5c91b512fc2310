/*
 * Checks that the two position indexes return the first position stored for a key, and kNone for a
 * key never inserted. Each test inserts keys numbered from an outside vector or by hand, then asks
 * again through find, and mostly through a second insert, which must answer with the old position.
 */
#include "framework/accounts/position_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Names that share prefixes and lengths, more of them than the index expects, so that it grows.
std::vector<std::string> manyNames(size_t count) {
  std::vector<std::string> names{"", "a", "ab", "abc", "b", "ba"};
  for (size_t i = 0; names.size() < count; ++i) names.push_back("user" + std::to_string(i));
  return names;
}

TEST(NameIndexTest, FindsEveryNameAfterGrowingAndKeepsTheFirstPosition) {
  const std::vector<std::string> names = manyNames(5000);
  qor_nss::NameIndex index(4);
  // With 5000 names the generated ones end at user4993, so user5000 below is truly absent.
  for (uint32_t i = 0; i < names.size(); ++i) ASSERT_EQ(index.insert(names[i], i), i);
  for (uint32_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(index.insert(names[i], i + 100000), i) << names[i];
    EXPECT_EQ(index.find(names[i]), i) << names[i];
  }
  for (const char* absent : {"user", "user5000", "abcd", "A", "user1 "})
    EXPECT_EQ(index.find(absent), qor_nss::NameIndex::kNone) << absent;
}

TEST(NameIndexTest, ComparesWholeNamesNotTheirPrefixes) {
  qor_nss::NameIndex index;
  const std::string text = "alice,alicia";
  index.insert(std::string_view(text).substr(0, 5), 7);
  EXPECT_EQ(index.find("alice"), 7u);
  EXPECT_EQ(index.find("ali"), qor_nss::NameIndex::kNone);
  // The piece from offset 6 is "alicia", which shares "alic" with the stored "alice".
  EXPECT_EQ(index.find(std::string_view(text).substr(6)), qor_nss::NameIndex::kNone);
}

TEST(PositionIndexTest, IdsThatShareTheirLowBitsAreAllFound) {
  qor_nss::PositionIndex<uint32_t> index;
  std::vector<uint32_t> ids;
  // The largest, 2999 << 16, still fits 32 bits, so no two ids coincide.
  for (uint32_t i = 0; i < 3000; ++i) ids.push_back(i << 16);
  ids.push_back(UINT32_MAX - 1);
  for (uint32_t i = 0; i < ids.size(); ++i) ASSERT_EQ(index.insert(ids[i], i), i);
  for (uint32_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(index.find(ids[i]), i);
    EXPECT_EQ(index.insert(ids[i], 0), i);
  }
  EXPECT_EQ(index.find(1), qor_nss::PositionIndex<uint32_t>::kNone);
}

}  // namespace
