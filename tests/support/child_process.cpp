/*
 * Starts one program with its standard streams on pipes, feeds and drains them from a single poll
 * loop, then reaps the child and reports how it ended. The argument and environment arrays are
 * built before the fork, so the child only redirects its streams and execs. The loop runs until
 * both output pipes reach end of file or the time is up; the child is waited for in either case,
 * so no zombie stays behind.
 */
#include "tests/support/child_process.h"
#include "tests/support/monotonic_clock.h"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qor_test {
namespace {

std::string key(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// An entry of options.env replaces the inherited one of the same name, which is dropped first so
// that the name does not appear twice. unsetEnv filters only what is inherited: a name given in
// both lists is still set.
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = key(entry);
    bool drop = false;
    for (const std::string& x : options.env) drop = drop || key(x) == name;
    for (const std::string& x : options.unsetEnv) drop = drop || x == name;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged until execve.
// The closing null is how execve finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& t : texts) result.push_back(&t[0]);
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string ProcessResult::describe() const {
  // timedOut is tested first because a child killed at the deadline has status -1 as well.
  std::string text = timedOut     ? "timed out"
                     : status < 0 ? "killed by a signal"
                                  : "exit " + std::to_string(status);
  if (!err.empty()) text += ": " + err;
  return text;
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // With PATH=/opt/bin the search covers /opt/bin, /usr/sbin and /sbin, in that order, so a
  // program from PATH wins over one in the system directories.
  std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.status = 127;
    result.err = "runProcess: no program";
    return result;
  }
  std::vector<std::string> args = argv;
  args[0] = findProgram(argv[0]);
  if (args[0].empty()) {
    result.status = 127;
    result.err = "runProcess: " + argv[0] + " not found";
    return result;
  }
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);

  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 0,
  // 1 and 2 do not carry the flag. A stray write end left open in the child would hold back end of
  // file.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return result;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return result;
  }
  // A child that dies early must not kill us with SIGPIPE while we write its input.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(argp[0], argp.data(), envp.data());
    // _exit, not exit: the forked copy must not run the parent's exit handlers or flush its
    // buffered output a second time.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    result.err = std::string("fork: ") + std::strerror(errno);
    close(in[1]), close(out[0]), close(err[0]);
    return result;
  }

  int inFd = in[1], outFd = out[0], errFd = err[0];
  size_t written = 0;
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  const long long deadline = nowMs() + options.timeoutMs;
  const auto started = std::chrono::steady_clock::now();
  char buffer[65536];
  while (outFd >= 0 || errFd >= 0) {
    const long long left = deadline - nowMs();
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores a negative descriptor and leaves its revents 0, so a stream already closed
    // keeps its slot without effect.
    pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const int ready = poll(fds, 3, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    // On a timeout or a signal the next round computes the time left anew and decides there.
    if (ready <= 0) continue;
    if (inFd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that stops reading makes the write fail; the rest of the input is given up, but
      // its output is still collected.
      if (n < 0 || written == options.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    if (outFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(outFd, buffer, sizeof buffer);
      if (n > 0) {
        if (result.outBytes == 0) {
          result.firstOutputMs = std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - started)
                                     .count();
        }
        result.outBytes += static_cast<size_t>(n);
        if (options.keepOutput) result.out.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(outFd);
        outFd = -1;
      }
    }
    if (errFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(errFd, buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(errFd);
        errFd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.maxRssKb = usage.ru_maxrss;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The child's own exit after a failed execve prints nothing, so a silent 127 gets a reason here.
  if (result.status == 127 && result.err.empty()) result.err = "could not run " + args[0];
  return result;
}

}  // namespace qor_test
