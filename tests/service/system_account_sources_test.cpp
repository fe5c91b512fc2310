// Which nsswitch.conf texts say that the system realm's accounts are local files alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "service/system_account_sources.h"

namespace {

TEST(SystemAccountSources, FilesAloneOnBothLinesAndNothingElse) {
  const struct {
    const char* text;
    bool filesAlone;
  } cases[] = {
      {"passwd: files\ngroup: files\n", true},
      {"passwd:\tfiles   # local\ngroup:files\nhosts: files dns\n", true},
      {"passwd: files systemd\ngroup: files systemd\n", false},
      {"passwd: files\ngroup: files sss\n", false},
      {"passwd: files [NOTFOUND=return] ldap\ngroup: files\n", false},
      {"passwd: files [ NOTFOUND=return ]\ngroup: files\n", true},
      {"passwd: files\n", false},  // no group line: glibc's default, not files alone
      {"passwd: ldap\npasswd: files\ngroup: files\n", true},  // the last line counts
      {"passwd: files\ngroup: files\npasswd: files ldap\n", false},
      {"# passwd: files\n#group: files\n", false},
      {"passwdx: files\ngroup: files\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nsswitchNamesOnlyFiles(c.text), c.filesAlone) << c.text;
}

TEST(SystemAccountSources, TheSettingWinsAndAutoReadsTheFileAgainOnRefresh) {
  char path[] = "/tmp/qor-nsswitch-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const auto write = [&](const char* text) { ASSERT_TRUE(std::ofstream(path) << text); };
  write("passwd: files\ngroup: files\n");
  EXPECT_TRUE(SystemAccountSources(SystemAccountSources::Setting::kFiles, "/nonexistent").localFiles());
  EXPECT_FALSE(SystemAccountSources(SystemAccountSources::Setting::kOther, path).localFiles());
  // The test runs under nss_wrapper or not; the file decides only without it.
  if (underNssWrapperFiles()) return;
  SystemAccountSources automatic(SystemAccountSources::Setting::kAuto, path);
  EXPECT_TRUE(automatic.localFiles());
  write("passwd: files ldap\ngroup: files\n");
  EXPECT_TRUE(automatic.localFiles());  // read at start and on refresh only
  automatic.refresh();
  EXPECT_FALSE(automatic.localFiles());
  EXPECT_FALSE(SystemAccountSources(SystemAccountSources::Setting::kAuto, "/nonexistent").localFiles());
  unlink(path);
}

}  // namespace
