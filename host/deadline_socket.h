// A UNIX stream socket whose every read and write ends by one deadline, as Boost.Beast's
// synchronous reads and writes use a stream (read_some, write_some): qorauth asks the agent
// service one request and waits for nothing else, so plain calls under poll(2) do what an event
// loop would, without the loop's own descriptors and start-up.
//
// Errors are Asio's: timed_out when the deadline passes, eof when the peer closed, the system's
// error otherwise. Writes never raise SIGPIPE.
//
// Threads: one at a time.
#pragma once

#include <sys/uio.h>
#include <sys/un.h>

#include <chrono>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineSocket() = default;
  ~DeadlineSocket();
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;

  // The longest path of a UNIX socket, in bytes.
  static constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
  // Whether `path` can name a UNIX socket at all (it fits the address, holds no NUL).
  static bool fitsAddress(const std::string& path);
  // Connects to the socket at `path`, waiting at most `limit` for a service whose queue of
  // connections is full. REQUIRE: fitsAddress(path). False when nobody accepts there.
  bool connect(const std::string& path, std::chrono::milliseconds limit);
  // The time by which every later read and write must be done.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Beast's stream: at least one byte moved, or an error.
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer room(*it);
      if (room.size() > 0) return readInto(room.data(), room.size(), error);
    }
    error = {};
    return 0;
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    iovec parts[kMaxParts];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxParts; ++it) {
      const boost::asio::const_buffer part(*it);
      if (part.size() == 0) continue;
      parts[count].iov_base = const_cast<void*>(part.data());
      parts[count].iov_len = part.size();
      ++count;
    }
    return writeFrom(parts, count, error);
  }
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code error;
    const size_t n = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code error;
    const size_t n = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }

 private:
  static constexpr size_t kMaxParts = 16;

  size_t readInto(void* data, size_t size, boost::system::error_code& error);
  size_t writeFrom(const iovec* parts, size_t count, boost::system::error_code& error);
  // Waits until the socket is ready for `events` (poll's) or the deadline has passed.
  bool waitFor(short events, boost::system::error_code& error);
  void close();

  int fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
};
