#include "host/password_input.h"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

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
    if (n == 0) return any ? 1 : 0;
    any = true;
    if (c == '\n') break;
    if (!out->append(c)) {
      explicit_bzero(&c, 1);
      *error = "the password is too long";
      return -1;
    }
  }
  // A line from a file written on another system may end with CR LF.
  if (!out->get().empty() && out->get().back() == '\r') out->dropLast();
  return 1;
}

// The terminal to restore when a signal ends the process while echo is off: destructors do
// not run then, and a shell left without echo is a nuisance.
int gTerminalFd = -1;
struct termios gTerminalSaved;
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void restoreTerminalAndRaise(int signalNumber) {
  if (gTerminalFd >= 0) tcsetattr(gTerminalFd, TCSAFLUSH, &gTerminalSaved);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Turns echo off for its lifetime and restores the terminal's settings on every path.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    gTerminalFd = fd_;
    gTerminalSaved = saved_;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndRaise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
      sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    struct termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (gTerminalFd == fd_) {
      for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        sigaction(kEndingSignals[i], &previous_[i], nullptr);
      }
      gTerminalFd = -1;
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  struct termios saved_ {};
  struct sigaction previous_[sizeof kEndingSignals / sizeof kEndingSignals[0]]{};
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
