// Protected storage in a scratch folder: entries read back, files stay the owner's, nothing
// secret is in the clear, and damage or tampering is refused rather than read as empty.
#include "framework/storage/protected_storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/agent/configuration.h"
#include "framework/base/error.h"

namespace {

constexpr char kPassword[] = "Tr0ub4dor&3-very-secret";
constexpr char kLogin[] = "cn=reader,dc=corp,dc=example";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ProtectedStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor-storage-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    config_ = dir_ + "/agent.xml";
    setConfigurationFile(config_);
    secrets_ = config_ + ".secrets";
    key_ = config_ + ".key";
  }
  void TearDown() override {
    for (const std::string& f : files()) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
    return names;
  }

  void expectRefused(const char* what) {
    std::string login = "untouched", password = "untouched";
    clearErrorMessage();
    EXPECT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), -1) << what;
    EXPECT_FALSE(getErrorMessage().empty()) << what;
    EXPECT_EQ(getErrorMessage().find(kPassword), std::string::npos);
    EXPECT_EQ(login, "untouched");
    // Nor may a change build on a store it cannot trust.
    EXPECT_EQ(QORProtectedStorage::setLogin("realm-2", "x", "y"), -1) << what;
    EXPECT_EQ(QORProtectedStorage::removeLogin("realm-1"), -1) << what;
  }

  std::string dir_, config_, secrets_, key_;
};

TEST_F(ProtectedStorage, EntriesReadBackReplaceAndGo) {
  std::string login, password;
  EXPECT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 1);  // no store yet
  EXPECT_EQ(QORProtectedStorage::removeLogin("realm-1"), 0);

  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0) << getErrorMessage();
  const std::string binary("pa\0ss\xff", 6);
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-2", "", binary), 0);
  ASSERT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 0) << getErrorMessage();
  EXPECT_EQ(login, kLogin);
  EXPECT_EQ(password, kPassword);
  ASSERT_EQ(QORProtectedStorage::getLogin("realm-2", &login, &password), 0);
  EXPECT_EQ(login, "");
  EXPECT_EQ(password, binary);
  EXPECT_EQ(QORProtectedStorage::getLogin("realm-3", &login, &password), 1);

  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", "other", "changed"), 0);
  ASSERT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 0);
  EXPECT_EQ(login, "other");
  EXPECT_EQ(password, "changed");

  ASSERT_EQ(QORProtectedStorage::removeLogin("realm-1"), 0);
  EXPECT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 1);
  EXPECT_EQ(QORProtectedStorage::getLogin("realm-2", &login, &password), 0);
  EXPECT_EQ(password, binary);

  EXPECT_EQ(QORProtectedStorage::setLogin("", "x", "y"), -1);
  EXPECT_FALSE(getErrorMessage().empty());
}

TEST_F(ProtectedStorage, FilesAreTheOwnersAndHoldNothingInTheClear) {
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0) << getErrorMessage();
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-2", kLogin, kPassword), 0);
  // Only the two files and the lock: no temporary file left behind.
  std::vector<std::string> names = files();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.xml.key", "agent.xml.lock", "agent.xml.secrets"}));
  for (const std::string& path : {secrets_, key_}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  for (const std::string& name : names) {
    const std::string bytes = slurp(dir_ + "/" + name);
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << name;
    EXPECT_EQ(bytes.find(kLogin), std::string::npos) << name;
    EXPECT_EQ(bytes.find("Tr0ub4dor"), std::string::npos) << name;
  }
}

// Each seal takes a fresh random nonce: a nonce used twice under one key gives the same text the
// same sealed bytes, which tells a reader of the file that a password did not change, and lets
// one who knows one password read another sealed under that nonce.
TEST_F(ProtectedStorage, TwoSealsOfTheSameTextDiffer) {
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0) << getErrorMessage();
  const std::string first = slurp(secrets_);
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0) << getErrorMessage();
  const std::string second = slurp(secrets_);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  std::string login, password;
  ASSERT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 0) << getErrorMessage();
  EXPECT_EQ(password, kPassword);
}

// A key or store that others may read has leaked, and one that another user owns may have been
// planted: neither is used, and the error names the file and the fix.
TEST_F(ProtectedStorage, FilesOpenToOthersOrOwnedByAnotherUserAreRefused) {
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0) << getErrorMessage();
  struct Case {
    const char* what;
    std::string file;
    mode_t mode;
    uid_t owner;
    const char* fix;
  };
  const uid_t me = geteuid();
  const Case cases[] = {
      {"store readable by all", secrets_, 0644, me, "chmod 600"},
      {"key readable by its group", key_, 0640, me, "chmod 600"},
      {"key of another user", key_, 0600, 65534, "chown"},
      {"store of another user", secrets_, 0600, 65534, "chown"},
  };
  for (const Case& c : cases) {
    if (c.owner != me && me != 0) continue;  // only root can give a file away
    ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(c.file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    expectRefused(c.what);
    EXPECT_NE(getErrorMessage().find(c.file), std::string::npos) << c.what << getErrorMessage();
    EXPECT_NE(getErrorMessage().find(c.fix), std::string::npos) << c.what << getErrorMessage();
    ASSERT_EQ(chown(c.file.c_str(), me, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(c.file.c_str(), 0600), 0);
  }
  std::string login, password;
  EXPECT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 0) << getErrorMessage();
  EXPECT_EQ(password, kPassword);
}

// A strict umask must not leave the files without their owner's bits, and the copies that
// killed saves left of the key or the store go with the next change.
TEST_F(ProtectedStorage, ModesAreSetAndStaleCopiesRemoved) {
  const std::vector<std::string> stale = {"agent.xml.key.tmp.AAAAAAAAAAAA",
                                          "agent.xml.secrets.tmp.BBBBBBBBBBBB"};
  for (const std::string& name : stale) spit(dir_ + "/" + name, "a copy of a secret");
  const mode_t previous = umask(0777);
  const int rc = QORProtectedStorage::setLogin("realm-1", kLogin, kPassword);
  umask(previous);
  ASSERT_EQ(rc, 0) << getErrorMessage();
  for (const std::string& path : {secrets_, key_, config_ + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  std::vector<std::string> names = files();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.xml.key", "agent.xml.lock", "agent.xml.secrets"}));
}

TEST_F(ProtectedStorage, EveryFlippedByteOfTheStoreIsDetected) {
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0) << getErrorMessage();
  const std::string good = slurp(secrets_);
  ASSERT_FALSE(good.empty());
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    spit(secrets_, bad);
    std::string login, password;
    ASSERT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), -1) << "byte " << i;
  }
  spit(secrets_, good);
  std::string login, password;
  EXPECT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 0);
}

TEST_F(ProtectedStorage, DamagedTruncatedOrForeignFilesAreRefused) {
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0) << getErrorMessage();
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-2", "b", "c"), 0);
  const std::string goodStore = slurp(secrets_);
  const std::string goodKey = slurp(key_);

  spit(secrets_, goodStore.substr(0, goodStore.size() / 2));
  expectRefused("truncated store");
  spit(secrets_, "");
  expectRefused("empty store");
  spit(secrets_, goodStore + "x");
  expectRefused("store with trailing bytes");
  spit(secrets_, goodStore);

  std::string flippedKey = goodKey;
  flippedKey[12] = static_cast<char>(flippedKey[12] ^ 0x40);
  spit(key_, flippedKey);
  expectRefused("damaged key");
  spit(key_, goodKey.substr(0, 10));
  expectRefused("truncated key");
  unlink(key_.c_str());
  expectRefused("missing key");  // a new key would make every entry unreadable
  EXPECT_NE(getErrorMessage().find("missing"), std::string::npos);

  // A store sealed under another key, with its own (valid) key file beside another store.
  spit(key_, goodKey);
  chmod(key_.c_str(), 0600);
  const std::string otherConfig = dir_ + "/other.xml";
  setConfigurationFile(otherConfig);
  ASSERT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), 0);
  const std::string foreignKey = slurp(otherConfig + ".key");
  setConfigurationFile(config_);
  spit(key_, foreignKey);
  expectRefused("store under another key");

  spit(key_, goodKey);
  std::string login, password;
  EXPECT_EQ(QORProtectedStorage::getLogin("realm-1", &login, &password), 0);
  EXPECT_EQ(password, kPassword);
}

TEST_F(ProtectedStorage, AFolderThatCannotBeWrittenFailsCleanly) {
  setConfigurationFile(dir_ + "/no-such-folder/agent.xml");
  clearErrorMessage();
  EXPECT_EQ(QORProtectedStorage::setLogin("realm-1", kLogin, kPassword), -1);
  EXPECT_FALSE(getErrorMessage().empty());
  EXPECT_EQ(getErrorMessage().find(kPassword), std::string::npos);
}

}  // namespace
