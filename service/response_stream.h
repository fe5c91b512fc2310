// ResponseStream: the body of a reply sent while its request still runs, one part at a time
// (HTTP/1.1 chunked), so that a listing's reply holds one batch per client in the service, not
// the listing. The worker that runs the request hands each part to send(), which waits until
// the connection has written it: at most one part of a request is in flight, and a client that
// stops reading stops its listing instead of growing the service's memory.
//
// Threads: send() on the request's worker; the connection's writer runs on its I/O thread and
// calls back from there. Guarded by its own mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

class ResponseStream {
 public:
  // Called once a part is written: true when it reached the socket.
  using Done = std::function<void(bool)>;
  // Starts writing `part` on the connection's I/O thread (the reply's head first, with
  // `contentType`, before the first part), and calls `done` when it is written or cannot be.
  using Writer = std::function<void(const std::string& contentType, std::string part, Done done)>;

  // `bound`: the longest a part may take to be written, beyond the connection's own timer.
  ResponseStream(Writer writer, std::chrono::milliseconds bound)
      : writer_(std::move(writer)), bound_(bound) {}
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Sends `part` of a body of `contentType` (the same for every part) and waits until it is
  // written; false when the client has gone, did not read in time, or the connection closed.
  // After a false, nothing more is sent.
  bool send(const std::string& contentType, std::string part);
  // Whether a part has been sent: the reply's head is out, the rest must follow as parts.
  bool started() const;
  // The content type the parts went with.
  const std::string& contentType() const { return contentType_; }

 private:
  Writer writer_;
  std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  std::condition_variable written_;
  bool started_ = false;
  bool failed_ = false;
  std::string contentType_;
};
