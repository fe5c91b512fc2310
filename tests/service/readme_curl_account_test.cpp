// The README's curl examples of the agent service, replayed against a real service over the
// fixture accounts: each command, with the test's socket for the default path, must print what
// the README shows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

struct Example {
  std::string command;
  std::string expected;
};

const char kDefaultSocket[] = "/run/qor-agent/auth.sock";

// The commands of the block that follows the README's "... asks with curl:",
// each with the lines after it.
std::vector<Example> curlExamples(const std::string& readme) {
  std::vector<Example> examples;
  const size_t intro = readme.find("asks with curl:");
  const size_t open = readme.find("```\n", intro);
  const size_t close = readme.find("\n```", open + 4);
  if (intro == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return examples;
  }
  std::istringstream lines(readme.substr(open + 4, close - open - 4));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("$ ", 0) == 0) {
      std::string command = line.substr(2);
      while (!command.empty() && command.back() == '\\' && std::getline(lines, line)) {
        command.pop_back();
        command += line;
      }
      examples.push_back({command, ""});
    } else if (!examples.empty()) {
      examples.back().expected += line + "\n";
    }
  }
  return examples;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ReadmeCurl : public ServiceTest {};

TEST_F(ReadmeCurl, EveryExamplePrintsWhatTheReadmeShows) {
  std::ifstream in(QOR_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<Example> examples = curlExamples(readme);
  ASSERT_GE(examples.size(), 4u) << "the README's curl examples were not found";
  startService();
  for (const Example& example : examples) {
    std::string command = example.command;
    ASSERT_NE(command.find(kDefaultSocket), std::string::npos) << command;
    command.replace(command.find(kDefaultSocket), sizeof kDefaultSocket - 1, service_.socket);
    qor_test::RunOptions options;
    options.unsetEnv = {"LD_PRELOAD"};
    const qor_test::ProcessResult run = qor_test::runProcess({"/bin/sh", "-c", command}, options);
    EXPECT_EQ(trimmed(run.out), trimmed(example.expected)) << example.command << "\n"
                                                           << run.err;
  }
}

}  // namespace
