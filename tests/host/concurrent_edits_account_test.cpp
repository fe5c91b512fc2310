// Editing commands that run at the same time: each one is a transaction over the configuration
// and protected storage, so none of them loses what another stored.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

class ConcurrentEdits : public HostFolderTest {};

TEST_F(ConcurrentEdits, TwoLoopsOfRealmAdditionsKeepEveryRealmAndItsCredentials) {
  constexpr int kPerLoop = 50;
  ASSERT_EQ(run({"realms", "list"}).status, 0);  // the first run makes the configuration
  pid_t loops[2];
  for (int loop = 0; loop < 2; ++loop) {
    loops[loop] = fork();
    ASSERT_GE(loops[loop], 0);
    if (loops[loop] == 0) {
      int failures = 0;
      for (int i = 0; i < kPerLoop; ++i) {
        const std::string name = "r" + std::to_string(loop) + "-" + std::to_string(i);
        const QorauthRun r = run({"realms", "add", "--name", name, "--directory", "ldap://d",
                                  "--number", "1", "--login", "cn=" + name, "--password-stdin"},
                                 "pw-" + name + "\n");
        if (r.status != 0) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : loops) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an addition failed";
  }
  const std::vector<std::string> ids = configuredRealmIds();
  EXPECT_EQ(ids.size(), 2u * kPerLoop);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(storeEntryCount(), 2u * kPerLoop);
  for (const std::string& id : ids) EXPECT_TRUE(storeHolds(id)) << id;
}

}  // namespace
