// Reading a password: a terminal keeps echo off across Ctrl-Z and fg, and standard input drops
// the line end it may carry.
#include <gmock/gmock.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStopped[] = "[job stopped]";

// In the pseudo-terminal's session: a shell's job control in brief. qorauth runs as a job in a
// foreground process group of its own; when it stops, the "shell" says so and continues it, as
// `fg` would. Exits with the job's status.
[[noreturn]] void runAsJob(std::vector<char*> argv, std::vector<char*> envp) {
  int ready[2];
  if (pipe(ready) != 0) _exit(120);
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    char go = 0;
    close(ready[1]);
    if (read(ready[0], &go, 1) != 1) _exit(121);  // until the job has the terminal
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(job, job);
  signal(SIGTTOU, SIG_IGN);
  tcsetpgrp(STDIN_FILENO, job);
  close(ready[0]);
  if (write(ready[1], "g", 1) != 1) _exit(122);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) _exit(123);
    if (WIFSTOPPED(status)) {
      if (write(STDOUT_FILENO, kStopped, sizeof kStopped - 1) < 0) _exit(124);
      kill(-job, SIGCONT);
      continue;
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
}

class PasswordInput : public HostFolderTest {
 protected:
  // Reads what the terminal shows until `text` appears (true) or it stays silent for long.
  bool readUntil(int master, const std::string& text, std::string* shown) {
    while (shown->find(text) == std::string::npos) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      shown->append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Whether the terminal turns echo off within a generous bound (it does at once, or never).
  static bool echoTurnsOff(int master) {
    for (int i = 0; i < 2000; ++i) {
      termios t {};
      if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(PasswordInput, EchoStaysOffAfterTheJobIsStoppedAndContinued) {
  ASSERT_EQ(run({"realms", "list"}).status, 0);
  std::vector<std::string> argv = {QORAUTH_BINARY, "--config", config_, "authenticate", "jdoe",
                                   "--realm", "system"};
  std::vector<std::string> env = qorauth_test::environmentWith({});
  std::vector<char*> argvp = qorauth_test::pointers(argv);
  std::vector<char*> envp = qorauth_test::pointers(env);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) runAsJob(argvp, envp);

  std::string shown;
  EXPECT_TRUE(readUntil(master, "Password for jdoe: ", &shown)) << shown;
  ASSERT_TRUE(echoTurnsOff(master));
  const char suspend = 0x1a;  // Ctrl-Z
  ASSERT_EQ(write(master, &suspend, 1), 1);
  EXPECT_TRUE(readUntil(master, kStopped, &shown)) << shown;
  EXPECT_TRUE(echoTurnsOff(master)) << "echo stayed on after the job was continued";
  const std::string typed = "jdoe-secret\r";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  readUntil(master, "\x01never\x01", &shown);  // to the end of the output
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_THAT(shown, HasSubstr("S-1-22-1-1000"));
  EXPECT_THAT(shown, Not(HasSubstr("jdoe-secret"))) << "the password was shown";
}

TEST_F(PasswordInput, StandardInputDropsTheLineEndItCarries) {
  for (const char* input : {"jdoe-secret\n", "jdoe-secret\r\n", "jdoe-secret\r", "jdoe-secret"}) {
    const QorauthRun r = run({"authenticate", "jdoe", "--realm", "system", "--password-stdin"},
                             input);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(input) << ": " << r.err;
  }
  EXPECT_EQ(run({"authenticate", "jdoe", "--realm", "system", "--password-stdin"},
                "jdoe-secret\r\r")
                .status,
            1)
      << "only one line end is dropped";
}

}  // namespace
