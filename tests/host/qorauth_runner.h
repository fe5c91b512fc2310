// Runs the built qorauth binary as a child process: arguments, standard input and extra
// environment in; exit status, standard output and standard error out.
//
// The child starts a session of its own (setsid), so it has no controlling terminal: a password
// can only come through --password-stdin, as in a script.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

struct QorauthRun {
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

namespace qorauth_test {

inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == key;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& t : texts) result.push_back(&t[0]);
  result.push_back(nullptr);
  return result;
}

// Pumps stdin into the child and both outputs out of it without either side blocking.
inline void pump(int in, int out, int err, const std::string& input, QorauthRun* run) {
  size_t written = 0;
  if (input.empty()) {
    close(in);
    in = -1;
  }
  while (out >= 0 || err >= 0) {
    pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in);
        in = -1;
      }
    }
    int* ends[2] = {&out, &err};
    std::string* texts[2] = {&run->out, &run->err};
    for (int i = 0; i < 2; ++i) {
      if (*ends[i] >= 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[4096];
        const ssize_t n = read(*ends[i], buffer, sizeof buffer);
        if (n > 0) {
          texts[i]->append(buffer, static_cast<size_t>(n));
        } else {
          close(*ends[i]);
          *ends[i] = -1;
        }
      }
    }
  }
  if (in >= 0) close(in);
}

}  // namespace qorauth_test

// qorauth runs with --local. `asUid`, when not -1, is the uid (and gid `asGid`) the child drops to before it runs qorauth,
// so that qorauth runs as a real non-root user; the parent must be root for that.
inline QorauthRun runQorauth(const std::vector<std::string>& args, const std::string& input = "",
                             const std::vector<std::string>& extraEnv = {}, int asUid = -1,
                             int asGid = -1) {
  QorauthRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return run;
  }
  // In this process, always: the tests of the host are about qorauth itself, whatever service
  // may run on the machine.
  std::vector<std::string> argv = {QORAUTH_BINARY, "--local"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = qorauth_test::environmentWith(extraEnv);
  std::vector<char*> argvp = qorauth_test::pointers(argv);
  std::vector<char*> envp = qorauth_test::pointers(env);

  // A child that dies early must not kill the test with SIGPIPE while it writes stdin.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (asUid != -1 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(asGid)) != 0 ||
                        setuid(static_cast<uid_t>(asUid)) != 0)) {
      _exit(126);
    }
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(argvp[0], argvp.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return run;
  }
  qorauth_test::pump(in[1], out[0], err[0], input, &run);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Why the user `uid` (group `gid`) cannot run the built qorauth against the fixture accounts,
// or empty when it can. A checkout in a folder that only its owner may enter (a 0700 home)
// hides the binary, the fixture databases or the PAM service folder from other users; tests
// that run qorauth as another user skip with this reason. The parent must be root.
inline std::string unreachableFor(int uid, int gid) {
  std::vector<std::pair<std::string, int>> paths = {{QORAUTH_BINARY, X_OK}};
  for (const char* variable : {"NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"}) {
    if (const char* path = getenv(variable)) paths.push_back({path, R_OK});
  }
  if (const char* path = getenv("PAM_WRAPPER_SERVICE_DIR")) paths.push_back({path, R_OK | X_OK});
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid)) != 0 ||
        setuid(static_cast<uid_t>(uid)) != 0) {
      _exit(126);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (access(paths[i].first.c_str(), paths[i].second) != 0) _exit(static_cast<int>(i + 1));
    }
    _exit(0);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !WIFEXITED(status)) return "the probe did not run";
  const int code = WEXITSTATUS(status);
  if (code == 0) return std::string();
  if (code == 126) return "cannot become uid " + std::to_string(uid);
  return paths.at(static_cast<size_t>(code - 1)).first + " is not reachable by uid " +
         std::to_string(uid) + " (make the folders above it searchable by others to run this)";
}

// Runs qorauth on a new pseudo-terminal, as a person would at a shell: `typed` is typed once the
// password prompt has appeared. `out` is everything the terminal showed (prompt and reply).
inline QorauthRun runQorauthOnTerminal(const std::vector<std::string>& args,
                                       const std::string& typed) {
  QorauthRun run;
  std::vector<std::string> argv = {QORAUTH_BINARY, "--local"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = qorauth_test::environmentWith({});
  std::vector<char*> argvp = qorauth_test::pointers(argv);
  std::vector<char*> envp = qorauth_test::pointers(env);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    execve(argvp[0], argvp.data(), envp.data());
    _exit(127);
  }
  bool sent = false;
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    // A generous bound so that a hung child fails the test instead of hanging it.
    if (poll(&p, 1, 20000) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    run.out.append(buffer, static_cast<size_t>(n));
    if (!sent && run.out.find("Password") != std::string::npos) {
      sent = write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    }
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
