// qorauth hands a request it runs itself to qorauth-local beside it; a qorauth without it says
// which program it could not start, and exits 1, whichever way the request came to run here.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LocalProgram, AMissingQorauthLocalIsNamedAndNothingRuns) {
  TempDir folder;
  const std::string lone = folder.file("qorauth");
  std::filesystem::copy_file(QORAUTH_BINARY, lone);
  const std::string expected = "qorauth: cannot run " + folder.file("qorauth-local") +
                               ": No such file or directory\n";
  const std::vector<std::vector<std::string>> requests = {
      {"--local", "sid", "jdoe"}, {"plugins"}, {"--json", "--local", "sid", "x"}};
  for (const std::vector<std::string>& words : requests) {
    std::vector<std::string> argv = {lone};
    argv.insert(argv.end(), words.begin(), words.end());
    qor_test::RunOptions options;
    options.unsetEnv = {"QOR_AGENT_CONFIG"};
    const qor_test::ProcessResult r = qor_test::runProcess(argv, options);
    EXPECT_EQ(r.status, 1) << words[0] << ": " << r.describe();
    EXPECT_EQ(r.err, expected) << words[0];
  }
}

}  // namespace
