// An open file descriptor owned by one scope: closed on every path out of it.
//
// Threads: one owner.
#pragma once

#include <unistd.h>

class QORDescriptor {
 public:
  explicit QORDescriptor(int fd) : fd_(fd) {}
  ~QORDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  QORDescriptor(const QORDescriptor&) = delete;
  QORDescriptor& operator=(const QORDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};
