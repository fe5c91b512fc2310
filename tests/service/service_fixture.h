// A real qorauthd for the service's tests: started as a child process over the fixture accounts
// (the test's own environment: nss_wrapper, pam_wrapper) with a configuration and a socket in a
// fresh folder, ready once its socket accepts, and stopped by its process id. Beside it, the
// answers of qorauth in-process on the same configuration, which the service must match.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/http_client.h"
#include "tests/support/child_process.h"

extern char** environ;

// A whole file's text; empty when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds a grant to an agent configuration file: `who` (1202, a user) gets `rights`.
inline void grant(const std::string& config, const std::string& who,
                  const std::vector<int>& rights) {
  std::string xml = readText(config);
  std::string element = "<e tag=\"1200\"><e tag=\"1201\"><e tag=\"1202\" type=\"string\">" + who +
                        "</e>";
  for (int r : rights) element += "<e tag=\"1204\" type=\"int\">" + std::to_string(r) + "</e>";
  element += "</e></e>";
  const std::string section = "<e tag=\"1307\">";
  xml.insert(xml.find(section) + section.size(), element);
  std::ofstream(config) << xml;
}

// The count on the service's /metrics of requests answered without a worker; -1 when the page
// has none.
inline long answeredInline(const std::string& socket) {
  const HttpResponse page = fetch(socket, "GET", "/metrics");
  std::smatch found;
  if (!std::regex_search(page.body, found,
                         std::regex("\nqorauthd_requests_answered_inline_total ([0-9]+)"))) {
    return -1;
  }
  return std::stol(found[1]);
}

class ServiceProcess {
 public:
  ~ServiceProcess() { kill(); }

  // Starts qorauthd in `folder`; false with *why when it does not listen within 20 s.
  bool start(const std::string& folder, const std::vector<std::string>& extraArgs,
             const std::vector<std::string>& extraEnv, std::string* why) {
    // The socket in the folder, unless the arguments name another.
    socket = folder + "/auth.sock";
    for (size_t i = 0; i + 1 < extraArgs.size(); ++i) {
      if (extraArgs[i] == "--socket") socket = extraArgs[i + 1];
    }
    config = folder + "/agent.xml";
    static int started = 0;  // a log of its own for every start, of every service of the test
    logPath = folder + "/qorauthd" + std::to_string(++started) + ".log";
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {QORAUTHD_BINARY, "--config", config});
    if (socket == folder + "/auth.sock") argv.insert(argv.end(), {"--socket", socket});
    // The state in the folder too, never the machine's.
    state = folder + "/state";
    for (size_t i = 0; i + 1 < extraArgs.size(); ++i) {
      if (extraArgs[i] == "--state") state = extraArgs[i + 1];
    }
    if (state == folder + "/state") argv.insert(argv.end(), {"--state", state});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    pid = fork();
    if (pid == 0) {
      // The service goes with the test, whatever ends it, and holds nothing the test holds:
      // the machine-wide lock of the account tests is an inherited descriptor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(log, STDERR_FILENO);
      dup2(log, STDOUT_FILENO);
      const int devNull = ::open("/dev/null", O_RDONLY);
      dup2(devNull, STDIN_FILENO);
      closefrom(3);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(&s[0]);
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(&s[0]);
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      HttpConnection probe;
      if (probe.connect(socket)) return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        *why = "qorauthd ended at its start: " + log();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "qorauthd did not listen within 20 s: " + log();
    return false;
  }

  void signal(int number) const {
    if (pid > 0) ::kill(pid, number);
  }

  // Waits for the process to end (at most `timeoutMs`); its exit status, or -1 (killed by a
  // signal, or still running: then it is killed).
  int wait(int timeoutMs = 20000) {
    if (pid <= 0) return -1;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    return -1;
  }

  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }

  std::string log() const {
    std::ifstream in(logPath);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The number of descriptors the process holds.
  size_t descriptors() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  }

  // Run before qorauthd with its arguments (e.g. systemd-socket-activate -l PATH); the
  // service's process is then the launcher's.
  std::vector<std::string> launcher;
  pid_t pid = -1;
  std::string socket;
  std::string config;
  std::string state;
  std::string logPath;
};

// A folder of the test's own (open to other users, so that a client of another uid reaches the
// socket), with the service started in it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorauthd-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
    chmod(folder_.c_str(), 0755);
  }
  void TearDown() override {
    service_.kill();
    if (HasFailure()) {
      const std::string log = service_.log();
      std::cerr << "qorauthd's log, the end:\n"
                << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << std::endl;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void startService(const std::vector<std::string>& args = {},
                    const std::vector<std::string>& env = {}) {
    std::string why;
    ASSERT_TRUE(service_.start(folder_, args, env, &why)) << why;
  }

  // qorauth in-process on the service's configuration, as root (or, with `asUid`, as that
  // account through the in-process test hook).
  qor_test::ProcessResult local(std::vector<std::string> args, const std::string& input = "",
                                int asUid = -1) {
    args.insert(args.begin(), {QORAUTH_BINARY, "--local", "--config", service_.config});
    qor_test::RunOptions options;
    options.input = input;
    if (asUid >= 0) options.env.push_back("QORAUTH_CLIENT_UID=" + std::to_string(asUid));
    return qor_test::runProcess(args, options);
  }

  // qorauth as the service's client: no engine, no account wrappers, the test's socket.
  qor_test::ProcessResult client(std::vector<std::string> args, const std::string& input = "",
                                 const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), QORAUTH_BINARY);
    qor_test::RunOptions options;
    options.input = input;
    options.env = env;
    options.env.push_back("QOR_AGENT_SOCKET=" + service_.socket);
    options.unsetEnv = {"LD_PRELOAD", "QOR_AGENT_CONFIG"};
    return qor_test::runProcess(args, options);
  }

  HttpResponse get(const std::string& target) { return fetch(service_.socket, "GET", target); }
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return fetch(service_.socket, method, target, body);
  }

  std::string folder_;
  ServiceProcess service_;
};
