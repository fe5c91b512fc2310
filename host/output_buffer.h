// One large buffer in front of a file descriptor (standard output) or a text (a reply body of
// the agent service): output is gathered and handed on in large pieces. Also a RapidJSON output
// stream (Put, Flush), with the reserve-then-put fast path that RapidJSON's writers use.
//
// The buffer starts small and doubles up to its capacity before it hands anything on, so that
// a reply of one line does not pay for a megabyte of zeroed pages, and a listing still goes
// out in pieces of the whole capacity.
//
// Threads: one writer.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/stream.h>

class OutputBuffer {
 public:
  using Ch = char;

  explicit OutputBuffer(int fd, size_t capacity = kDefaultCapacity);
  // Appends to *text instead; `text` must outlive the buffer.
  explicit OutputBuffer(std::string* text, size_t capacity = kSmallCapacity);
  ~OutputBuffer();  // flushes
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void Put(char c) {
    if (used_ == buffer_.size()) makeRoom(1);
    buffer_[used_++] = c;
  }
  void append(std::string_view text) {
    Reserve(text.size());
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  // Makes room for `count` more bytes, so that PutUnsafe needs no check. Inline: RapidJSON
  // reserves before every piece it writes.
  void Reserve(size_t count) {
    if (buffer_.size() - used_ < count) makeRoom(count);
  }
  void PutUnsafe(char c) { buffer_[used_++] = c; }
  // `count` times `c` (the indentation of pretty JSON), as one fill.
  void putMany(char c, size_t count) {
    Reserve(count);
    std::memset(buffer_.data() + used_, c, count);
    used_ += count;
  }
  void Flush();

  // Whether every write so far reached the descriptor.
  bool ok() const { return ok_; }

  static constexpr size_t kDefaultCapacity = 1 << 20;
  static constexpr size_t kSmallCapacity = 16 * 1024;

 private:
  static constexpr size_t kFirstSize = 4096;

  // Room for `count` more bytes: the buffer grown toward its capacity, or else handed on.
  void makeRoom(size_t count);

  size_t capacity_;
  int fd_ = -1;
  std::string* text_ = nullptr;
  std::vector<char> buffer_;
  size_t used_ = 0;
  bool ok_ = true;
};

namespace rapidjson {
template <>
inline void PutReserve(OutputBuffer& stream, size_t count) {
  stream.Reserve(count);
}
template <>
inline void PutUnsafe(OutputBuffer& stream, char c) {
  stream.PutUnsafe(c);
}
template <>
inline void PutN(OutputBuffer& stream, char c, size_t n) {
  stream.putMany(c, n);
}
}  // namespace rapidjson
