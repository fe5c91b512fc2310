/*
 * Gathers output in a growing vector and hands it on to a descriptor or a string. The first used_
 * bytes are the ones pending; Flush empties them even when a write fails, and ok_ then stays
 * false, so later output is dropped.
 */
#include "host/output_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

OutputBuffer::OutputBuffer(int fd, size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), fd_(fd),
      buffer_(std::min(capacity_, kFirstSize)) {}

OutputBuffer::OutputBuffer(std::string* text, size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), text_(text),
      buffer_(std::min(capacity_, kFirstSize)) {}

OutputBuffer::~OutputBuffer() { Flush(); }

void OutputBuffer::makeRoom(size_t count) {
  // With 4096 bytes, 4000 of them used, and 200 wanted, one doubling to 8192 is enough and nothing
  // is flushed.
  size_t size = buffer_.size();
  while (size - used_ < count && size < capacity_) size = std::min(size * 2, capacity_);
  if (size - used_ >= count) {
    buffer_.resize(size);
    return;
  }
  Flush();
  // A single piece larger than the buffer (a long value, escaped): the buffer grows for it.
  if (buffer_.size() < count) buffer_.resize(std::max(count, size));
}

void OutputBuffer::Flush() {
  if (text_ != nullptr) {
    text_->append(buffer_.data(), used_);
    used_ = 0;
    return;
  }
  size_t done = 0;
  while (done < used_ && ok_) {
    // write may take only part of the bytes, so the loop goes on from `done`.
    const ssize_t n = write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok_ = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  used_ = 0;
}
