// The README's tour, replayed: every command of it runs against the built qorauth with the
// fixture accounts, and must print what the README shows. `scripts/demo` stands for qorauth
// with a configuration of the test's own (the script itself also builds, which a test must
// not); realm ids are new each run, so they are compared as a placeholder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Step {
  std::string command;
  std::string expected;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The commands of the tour's block and the lines after each one.
std::vector<Step> tourSteps(const std::string& readme) {
  std::vector<Step> steps;
  const std::string::size_type section = readme.find("### A short tour");
  const std::string::size_type open = readme.find("```\n", section);
  const std::string::size_type close = readme.find("\n```", open + 4);
  if (section == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return steps;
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
      steps.push_back({command, ""});
    } else if (!steps.empty()) {
      steps.back().expected += line + "\n";
    }
  }
  return steps;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string withoutRealmIds(const std::string& text) {
  static const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::string out;
  std::sregex_iterator end;
  size_t at = 0;
  for (std::sregex_iterator m(text.begin(), text.end(), id); m != end; ++m) {
    const std::string found = m->str();
    out += text.substr(at, m->position() - at);
    out += found == "00000000-0000-0000-0000-000000000010" ? found : "REALM-ID";
    at = m->position() + found.size();
  }
  return out + text.substr(at);
}

TEST(ReadmeTour, EveryCommandPrintsWhatTheReadmeShows) {
  const std::vector<Step> steps = tourSteps(readFile(QOR_SOURCE_DIR "/README.md"));
  ASSERT_GT(steps.size(), 10u) << "the README's tour was not found";

  std::string folder = (std::filesystem::temp_directory_path() / "qorauth-tour-XXXXXX").string();
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  // The wrapper libraries (and, in sanitizer builds, the sanitizer runtime) are preloaded into
  // qorauth only: the shell and its tools are not built for them.
  const std::string qorauth = "LD_PRELOAD=\"$QOR_TOUR_PRELOAD\" '" QORAUTH_BINARY "' --config '" +
                              folder + "/agent.xml'";
  std::string script =
      "scripts/demo() {\n"
      "  if [ \"$1\" = --reset ]; then\n"
      "    rm -f '" + folder + "/agent.xml'\n"
      "    " + qorauth + " realms list >/dev/null 2>&1\n"
      "    echo 'demo: a fresh configuration in build/demo/agent.xml'\n"
      "    return\n"
      "  fi\n"
      "  " + qorauth + " \"$@\"\n"
      "}\n"
      "unset QORAUTH_CLIENT_UID\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    script += "echo '@@" + std::to_string(i) + "'\n" + steps[i].command + " 2>&1\n";
  }
  const std::string file = folder + "/tour.sh";
  std::ofstream(file) << script;
  const char* preload = getenv("LD_PRELOAD");
  setenv("QOR_TOUR_PRELOAD", preload != nullptr ? preload : "", 1);
  FILE* shell = popen(("env -u LD_PRELOAD /bin/bash " + file).c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, shell)) > 0;) out.append(buffer, n);
  pclose(shell);
  std::filesystem::remove_all(folder);

  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string mark = "@@" + std::to_string(i) + "\n";
    const std::string::size_type from = out.find(mark);
    ASSERT_NE(from, std::string::npos) << steps[i].command;
    const std::string::size_type to = out.find("@@" + std::to_string(i + 1) + "\n", from);
    const std::string got = out.substr(from + mark.size(), to == std::string::npos
                                                               ? std::string::npos
                                                               : to - from - mark.size());
    EXPECT_EQ(withoutRealmIds(trimmed(got)), withoutRealmIds(trimmed(steps[i].expected)))
        << "$ " << steps[i].command;
  }
}

}  // namespace
