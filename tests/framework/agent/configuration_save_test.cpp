// Storing the configuration file, watched through stand-ins for open, fsync and rename: what is
// flushed and in which order, what a link planted over the temporary file can reach, the
// modes a strict umask would leave, and the temporary files a killed save left behind.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/messages/message_tags.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> gEvents;  // "fsync PATH", "rename FROM TO"
bool gRecording = false;
std::string gPlantLinkTo;  // when set, the next temporary file made is swapped for a link here

std::string pathOfFd(int fd) {
  char link[PATH_MAX] = {0};
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// What another account that can write the folder does the moment the temporary file exists.
void plantLink(const char* path, int flags) {
  if (gPlantLinkTo.empty() || (flags & O_CREAT) == 0 || (flags & O_EXCL) == 0 ||
      std::string(path).find(".tmp.") == std::string::npos)
    return;
  ::unlink(path);
  ::symlink(gPlantLinkTo.c_str(), path);
  gPlantLinkTo.clear();
}

int realOpen(const char* symbol, const char* path, int flags, mode_t mode) {
  using Fn = int (*)(const char*, int, ...);
  Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
  const int fd = real(path, flags, mode);
  if (fd >= 0) plantLink(path, flags);
  return fd;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return realOpen("open", path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return realOpen("open64", path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  if (gRecording) gEvents.push_back("fsync " + pathOfFd(fd));
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  if (gRecording) gEvents.push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace {

std::unique_ptr<QORMessage> smallConfiguration(const std::string& value) {
  auto message = std::make_unique<QORMessage>();
  auto it = message->createIterator();
  it->addChild(qor_tag::kAgentSection);
  it->writeString(qor_tag::kEnvironmentHostname, value);
  return message;
}

class ConfigurationSave : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("agent.xml");
    setConfigurationFile(path_);
    gEvents.clear();
    gPlantLinkTo.clear();
  }
  void TearDown() override {
    gRecording = false;
    gPlantLinkTo.clear();
  }

  // Files of the folder other than the configuration and its lock.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& name : dir_.entries())
      if (name != "agent.xml" && name != "agent.xml.lock") out.push_back(name);
    return out;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(ConfigurationSave, TheFileIsFlushedBeforeItsRenameAndTheFolderAfter) {
  writeFile(path_, "old");
  gRecording = true;
  ASSERT_EQ(saveMessageToConfigurationFile(*smallConfiguration("new")), 0) << getErrorMessage();
  gRecording = false;
  ASSERT_EQ(gEvents.size(), 3u) << ::testing::PrintToString(gEvents);
  const std::string tmp = gEvents[0].substr(std::string("fsync ").size());
  EXPECT_EQ(tmp.rfind(path_ + ".tmp.", 0), 0u) << gEvents[0];
  EXPECT_EQ(gEvents[1], "rename " + tmp + " " + path_);
  EXPECT_EQ(gEvents[2], "fsync " + dir_.path());
  EXPECT_NE(readFile(path_).find("new"), std::string::npos);
}

// A folder another account can write: it swaps the temporary file for a link to a file of
// ours elsewhere between its creation and the write. Nothing may be written through the link.
TEST_F(ConfigurationSave, ALinkPlantedOverTheTemporaryFileReachesNothing) {
  TempDir elsewhere;
  const std::string victim = elsewhere.file("precious");
  writeFile(victim, "precious");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  writeFile(path_, "old");
  gPlantLinkTo = victim;
  const int rc = saveMessageToConfigurationFile(*smallConfiguration("new"));
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the planted link became the configuration";
  if (rc == 0) {
    EXPECT_NE(readFile(path_).find("new"), std::string::npos);
  } else {
    EXPECT_EQ(readFile(path_), "old");
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ConfigurationSave, ModesAreSetNotLeftToTheUmask) {
  const mode_t previous = ::umask(0777);
  const int rc = saveMessageToConfigurationFile(*smallConfiguration("new"));
  ::umask(previous);
  ASSERT_EQ(rc, 0) << getErrorMessage();
  EXPECT_EQ(fileMode(path_), 0600u);
  EXPECT_EQ(fileMode(path_ + ".lock"), 0600u);
}

TEST_F(ConfigurationSave, StaleTemporaryFilesOfTheTargetAreRemoved) {
  const std::vector<std::string> stale = {"agent.xml.tmp.AbCdEfGh1234", "agent.xml.tmp.000000000000"};
  const std::vector<std::string> kept = {"agent.xml.tmp.short", "other.xml.tmp.AbCdEfGh1234",
                                         "agent.xml.tmp.AbCdEfGh1234.bak"};
  for (const std::string& name : stale) writeFile(dir_.file(name), "half a save");
  for (const std::string& name : kept) writeFile(dir_.file(name), "not ours");
  ASSERT_EQ(saveMessageToConfigurationFile(*smallConfiguration("new")), 0) << getErrorMessage();
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(leftovers(), expected);
}

}  // namespace
