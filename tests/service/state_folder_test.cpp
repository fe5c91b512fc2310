// The service's state folder: made the service's alone when missing, refused when anyone else
// could read it or swap it, and files and subfolders in it made and checked the same way.
#include "service/state_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

// Reads the entry itself through lstat, so a symlink is never mistaken for its target. The mask
// 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits. A path that
// cannot be read gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs a writable string, which is
    // copied to base_ only after it succeeded.
    std::string pattern = (std::filesystem::temp_directory_path() / "state-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  std::string base_;
};

TEST_F(StateFolderTest, AMissingFolderIsMadeTheServicesAloneWhateverTheUmask) {
  // With a umask of 0 nothing is masked off the mode that open() asks for, so 0700 must be its own
  // doing. The umask belongs to the whole process and is put back before an assertion can leave
  // the test.
  const mode_t old = umask(0);
  std::string error;
  const auto state = StateFolder::open(base_ + "/state/", &error);
  umask(old);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(state->path(), base_ + "/state");
  EXPECT_EQ(modeOf(base_ + "/state"), 0700u);
  // Opened again as it is now: accepted.
  EXPECT_TRUE(StateFolder::open(base_ + "/state", &error)) << error;
}

TEST_F(StateFolderTest, AFolderThatOthersCouldReadOrSwapIsRefusedSayingWhy) {
  const std::string path = base_ + "/state";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  };
  // Each `make` builds its entry at the same path. Where a mode matters chmod follows mkdir,
  // because the umask narrows mkdir's mode but not chmod's.
  const Case cases[] = {
      {"a symlink to a good folder",
       [&] {
         mkdir((base_ + "/real").c_str(), 0700);
         ASSERT_EQ(symlink((base_ + "/real").c_str(), path.c_str()), 0);
       },
       "is a symbolic link"},
      {"a file", [&] { std::ofstream(path) << "x"; }, "is not a folder"},
      {"open to others", [&] { mkdir(path.c_str(), 0700), chmod(path.c_str(), 0755); },
       "is open to group or others (mode 0755)"},
      {"open to its group", [&] { mkdir(path.c_str(), 0700), chmod(path.c_str(), 0770); },
       "(mode 0770)"},
      {"owned by another user",
       [&] {
         mkdir(path.c_str(), 0700);
         // Giving a folder to another uid needs root's privilege.
         ASSERT_EQ(chown(path.c_str(), geteuid() + 1, getegid()), 0);
       },
       "is owned by uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // remove_all deletes a symlink but not what it points to, so the folder behind the first
    // case's link is removed separately.
    std::filesystem::remove_all(path, ignored);
    std::filesystem::remove_all(base_ + "/real", ignored);
    c.make();
    std::string error;
    // With a trailing slash too, which would follow a symlink by itself.
    EXPECT_FALSE(StateFolder::open(path + "/", &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

TEST_F(StateFolderTest, FilesAndSubfoldersAreMadePrivateAndLinksInItAreNotFollowed) {
  std::string error;
  const auto state = StateFolder::open(base_ + "/state", &error);
  ASSERT_TRUE(state) << error;
  const mode_t old = umask(0);
  const int fd = state->openFile("tally", O_RDWR | O_CREAT, &error);
  // Both results are taken before either is asserted, so that a failure cannot leave the umask at
  // 0.
  const auto sub = state->subfolder("cache", &error);
  umask(old);
  ASSERT_GE(fd, 0) << error;
  close(fd);
  ASSERT_TRUE(sub) << error;
  EXPECT_EQ(modeOf(base_ + "/state/tally"), 0600u);
  EXPECT_EQ(modeOf(base_ + "/state/cache"), 0700u);

  std::ofstream(base_ + "/outside") << "secret";
  ASSERT_EQ(symlink((base_ + "/outside").c_str(), (base_ + "/state/planted").c_str()), 0);
  // The target exists and is readable, so only the link can be the reason for the refusal.
  EXPECT_LT(state->openFile("planted", O_RDONLY, &error), 0);
  // An existing file is checked at each opening, not just when it is made: the tally opened above
  // is refused once its mode is 0644.
  chmod((base_ + "/state/tally").c_str(), 0644);
  EXPECT_LT(state->openFile("tally", O_RDONLY, &error), 0);
  EXPECT_NE(error.find("open to group or others"), std::string::npos) << error;
  // A name must be a single component: empty, dot names and anything with a slash are refused by
  // both calls.
  for (const char* bad : {"", ".", "..", "../outside", "a/b"}) {
    EXPECT_LT(state->openFile(bad, O_RDONLY, &error), 0) << bad;
    EXPECT_FALSE(state->subfolder(bad, &error)) << bad;
  }

  // A removal takes a subfolder with what it holds, and never what a link in it names.
  ASSERT_EQ(symlink((base_ + "/outside").c_str(), (base_ + "/state/cache/link").c_str()), 0);
  std::ofstream(base_ + "/state/cache/data") << "x";
  EXPECT_EQ(state->remove("cache", &error), 0) << error;
  EXPECT_FALSE(std::filesystem::exists(base_ + "/state/cache"));
  EXPECT_TRUE(std::filesystem::exists(base_ + "/outside"));
  EXPECT_EQ(state->remove("cache", &error), 0) << "missing is no error";
}

}  // namespace
