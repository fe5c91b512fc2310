#include "host/password_input.h"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// A line from a file written on another system may end with CR LF, and the last line of a
// file (or what a script pipes in) may end in a lone CR: one line end is dropped.
void dropLineEnd(SecretText* out) {
  if (!out->get().empty() && out->get().back() == '\r') out->dropLast();
}

// Reads one line from `fd` a byte at a time: no stdio buffer keeps a copy behind our back.
// 1 at a line end or at the end of input after some characters, 0 at the end of input before
// any, -1 on a read error or an overlong line.
int readLine(int fd, SecretText* out, std::string* error) {
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::string("cannot read the password: ") + std::strerror(errno);
      return -1;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (!out->append(c)) {
      explicit_bzero(&c, 1);
      *error = "the password is too long";
      return -1;
    }
  }
  if (!any) return 0;
  dropLineEnd(out);
  return 1;
}

// The terminal while echo is off, for the signal handlers: destructors do not run when a signal
// ends the process, and a shell left without echo is a nuisance; a job stopped with Ctrl-Z
// gets its terminal back as it was, and echo goes off again when it continues.
int gTerminalFd = -1;
struct termios gTerminalSaved;
struct termios gTerminalQuiet;
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

extern "C" void restoreTerminalAndRaise(int signalNumber) {
  if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSAFLUSH, &gTerminalSaved);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Also after a plain SIGSTOP, and whatever the shell did to the terminal meanwhile.
extern "C" void quietAgain(int) {
  if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSAFLUSH, &gTerminalQuiet);
}

// Ctrl-Z: the terminal as it was while stopped, then echo off again once continued.
extern "C" void stopWithTerminalRestored(int signalNumber) {
  const int saved = errno;
  if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSAFLUSH, &gTerminalSaved);
  struct sigaction stop {}, previous {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signalNumber, &stop, &previous);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signalNumber);  // stops here until continued
  sigaction(signalNumber, &previous, nullptr);
  quietAgain(SIGCONT);
  errno = saved;
}

// Turns echo off for its lifetime and restores the terminal's settings on every path.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    gTerminalFd = fd_;
    gTerminalSaved = saved_;
    gTerminalQuiet = quiet;
    for (size_t i = 0; i < kEndingCount; ++i) {
      install(kEndingSignals[i], restoreTerminalAndRaise, &previous_[i]);
    }
    install(SIGTSTP, stopWithTerminalRestored, &previousStop_);
    install(SIGCONT, quietAgain, &previousContinue_);
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (gTerminalFd == fd_) {
      for (size_t i = 0; i < kEndingCount; ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
      sigaction(SIGTSTP, &previousStop_, nullptr);
      sigaction(SIGCONT, &previousContinue_, nullptr);
      gTerminalFd = -1;
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  static void install(int signalNumber, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, previous);
  }

  int fd_;
  struct termios saved_ {};
  struct sigaction previous_[kEndingCount]{};
  struct sigaction previousStop_ {};
  struct sigaction previousContinue_ {};
  bool active_ = false;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

SecretText::SecretText() { text_.reserve(kMaxLength); }

SecretText::~SecretText() { wipe(); }

bool SecretText::append(char c) {
  if (text_.size() >= kMaxLength) return false;
  text_.push_back(c);
  return true;
}

void SecretText::dropLast() {
  if (text_.empty()) return;
  explicit_bzero(&text_.back(), 1);
  text_.pop_back();
}

void SecretText::wipe() {
  if (!text_.empty()) explicit_bzero(&text_[0], text_.size());
  text_.clear();
}

int readPasswordFromStdin(SecretText* out, std::string* error) {
  out->wipe();
  const int rc = readLine(STDIN_FILENO, out, error);
  if (rc < 0) {
    out->wipe();
    return -1;
  }
  if (rc == 0) {
    *error = "no password on standard input";
    return -1;
  }
  return 0;
}

int readPasswordFromTerminal(const std::string& prompt, SecretText* out, std::string* error) {
  out->wipe();
  FileDescriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0 || !isatty(tty.get())) {
    *error = "no terminal to ask the password on; use --password-stdin";
    return -1;
  }
  int rc = 0;
  {
    EchoOff quiet(tty.get());
    if (!quiet.active()) {
      *error = "cannot turn off echo on the terminal";
      return -1;
    }
    writeAll(tty.get(), prompt);
    rc = readLine(tty.get(), out, error);
  }
  writeAll(tty.get(), "\n");
  if (rc <= 0) {
    out->wipe();
    if (rc == 0) *error = "no password given";
    return -1;
  }
  return 0;
}
