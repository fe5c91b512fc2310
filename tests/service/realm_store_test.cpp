// A realm's cache store: records come back as stored, across a reopen, and a record whose bytes
// changed on disk is never answered: the store says it is damaged instead.
#include "service/cache/realm_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Each test works in a temporary folder of its own. The store's data lives there and not in the
// RealmStore object, so a test can drop one store and open another over the same records.
class RealmStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a mutable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "store-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::unique_ptr<RealmStore> open() {
    bool damaged = false;
    std::string error;
    auto store = RealmStore::open(folder_, &damaged, &error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  std::string folder_;
};

// The inner scope destroys the first store, so what is read afterwards comes from the folder.
TEST_F(RealmStoreTest, RecordsComeBackAsStoredAcrossAReopen) {
  {
    auto store = open();
    // The explicit length 8 (4 + NUL + 3) keeps the bytes after the NUL, which a plain literal
    // would cut to "+one".
    ASSERT_TRUE(store->put("s:\\jdoe", {1234567890123, std::string("+one\0two", 8)}));
    ASSERT_TRUE(store->put("s:\\kim", {7, "+kim"}));
    ASSERT_TRUE(store->put("l:jdoe", {8, "login"}));
    EXPECT_EQ(store->eraseWithPrefix("l:"), 1u);
  }
  auto store = open();
  const auto got = store->get("s:\\jdoe");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->storedAt, 1234567890123);
  EXPECT_EQ(got->bytes, std::string("+one\0two", 8));
  std::vector<std::string> keys;
  store->forEach("s:", [&](const std::string& key, const StoredRecord&) {
    keys.push_back(key);
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"s:\\jdoe", "s:\\kim"}));
  // An erased key is simply absent; it does not count as damage.
  EXPECT_FALSE(store->get("l:jdoe"));
  EXPECT_FALSE(store->damaged());
}

TEST_F(RealmStoreTest, ARecordChangedOnDiskIsNeverAnswered) {
  const std::string answer = "+S-1-5-21-1-2-3-1001 of the directory";
  {
    auto store = open();
    ASSERT_TRUE(store->put("s:\\jdoe", {5, answer}));
  }
  const std::string file = folder_ + "/data.mdb";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The answer's text must stand unencoded in the file for this search to find it; the assertion
  // stops the test otherwise.
  const size_t at = bytes.find("1001");
  ASSERT_NE(at, std::string::npos);
  // Turns 1001 into 1002 and keeps the length, so the store still opens and the change shows only
  // when the record is read.
  bytes[at + 3] = '2';  // another SID, as a flipped bit on disk could make
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  auto store = open();
  EXPECT_FALSE(store->get("s:\\jdoe"));
  EXPECT_TRUE(store->damaged());
}

// Calls RealmStore::open directly, because the fixture's open() expects success.
TEST_F(RealmStoreTest, AFileThatIsNoStoreIsReportedDamaged) {
  std::ofstream(folder_ + "/data.mdb") << std::string(8192, 'x');
  bool damaged = false;
  std::string error;
  EXPECT_FALSE(RealmStore::open(folder_, &damaged, &error));
  EXPECT_TRUE(damaged);
  EXPECT_NE(error.find(folder_), std::string::npos) << error;
}

}  // namespace
