#include "service/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "host/outcome_wire.h"

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kMaxLingerBytes = 1 << 20;

PeerCredentials credentialsOf(int fd) {
  PeerCredentials peer;
  ucred credentials {};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
  } else {
    // No word of the kernel: nobody. The service never guesses a client into root.
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
  }
  return peer;
}

// How far ahead the connection's timer is set at most: no deadline of a phase comes sooner
// than this after the phase starts (but the linger's), so a phase never needs the timer earlier.
std::chrono::milliseconds timerStep(const ServiceLimits& limits) {
  return std::max(std::min(limits.receiveTimeout, limits.keepAliveTimeout),
                  std::chrono::milliseconds(1));
}

// A reply up to this size goes out from the worker that made it when the client has read
// all before it: the socket's queue is empty then and takes far more at once.
constexpr size_t kWorkerReplyBytes = 16 * 1024;

// The bytes of a response, header and body, as Beast writes them.
template <typename Message>
std::string serialized(Message& message) {
  std::string out;
  http::serializer<false, typename Message::body_type> writer(message);
  boost::system::error_code error;
  while (!error && !writer.is_done()) {
    writer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      writer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// As much of `bytes` as the socket takes without waiting; how much that was.
size_t sendWithoutWaiting(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full, or the client went: the I/O thread's write says which
    }
  }
  return sent;
}

ServiceReply busy(const char* why) {
  ServiceReply reply = refusal(503, why);
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

}  // namespace

Connection::Connection(Socket socket, ServiceState& state)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), state_(state) {}

void Connection::start() {
  peer_ = credentialsOf(socket_.native_handle());
  admitted_ = state_.counts.admit(this, weak_from_this());
  if (!admitted_) {
    state_.metrics.connectionRefused();
    respond(busy("the service has as many connections as it takes; try again"), false);
    return;
  }
  state_.metrics.connectionAccepted();
  waitForRequest(true);
}

void Connection::closeWhenIdle() {
  if (busy_) {
    closing_ = true;
  } else {
    close();
  }
}

void Connection::setDeadline(std::chrono::milliseconds after) {
  const Clock::time_point now = Clock::now();
  deadline_ = now + after;
  if (timerAt_ <= deadline_) return;  // it fires in time, and moves on if that is early
  waitForDeadline(std::min(deadline_, now + timerStep(state_.limits)));
}

void Connection::waitForDeadline(Clock::time_point at) {
  timerAt_ = at;
  timer_.expires_at(at);  // a wait of an earlier setting ends as aborted
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->onTimer(error);
  });
}

void Connection::onTimer(const boost::system::error_code& error) {
  if (error || closed_) return;  // set anew, or closed
  timerAt_ = Clock::time_point::max();
  if (deadline_ == Clock::time_point::max()) return;  // a worker has the request
  const Clock::time_point now = Clock::now();
  // Time is up: whatever waits on the socket ends with an error, and the connection goes.
  if (now >= deadline_) return close();
  waitForDeadline(std::min(deadline_, now + timerStep(state_.limits)));
}

// A new request starts with its first byte: until then the connection is idle (keep-alive);
// from then on header and body have the receive timeout together.
void Connection::waitForRequest(bool first) {
  if (closed_) return;
  if (state_.counts.draining()) return close();
  if (buffer_.size() > 0) return readRequest();  // the next request is here already
  setDeadline(first ? state_.limits.receiveTimeout : state_.limits.keepAliveTimeout);
  socket_.async_wait(Socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) {
                       if (error || self->closed_) return self->close();
                       self->readRequest();
                     });
}

void Connection::readRequest() {
  setDeadline(state_.limits.receiveTimeout);
  parser_.emplace();
  parser_->body_limit(state_.limits.maxBodyBytes);
  parser_->header_limit(static_cast<std::uint32_t>(state_.limits.maxHeaderBytes));
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                     self->onRead(error);
                   });
}

void Connection::onRead(const boost::system::error_code& error) {
  if (closed_) return;
  clearDeadline();
  if (error == http::error::end_of_stream || error == net::error::operation_aborted) {
    return close();
  }
  if (error == http::error::body_limit) {
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kBodyTooLarge);
    return respond(refusal(413, "the request body is larger than " +
                                    std::to_string(state_.limits.maxBodyBytes) + " bytes"),
                   false);
  }
  if (error == http::error::header_limit) {
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kHeaderTooLarge);
    return respond(refusal(431, "the request line and headers are larger than " +
                                    std::to_string(state_.limits.maxHeaderBytes) + " bytes"),
                   false);
  }
  if (error == http::error::partial_message || error == net::error::eof ||
      error == net::error::connection_reset) {
    return close();  // the client went in the middle of its request: nobody to answer
  }
  if (error) {
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kMalformed);
    return respond(refusal(400, "malformed HTTP request: " + error.message()), false);
  }
  version_ = parser_->get().version();
  keepAlive_ = parser_->get().keep_alive();
  if (!state_.counts.startRequest(peer_.uid)) {
    parser_.reset();
    wipeBuffer();
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kUidLimit);
    return respond(busy("this user has as many requests in flight as the service takes; try again"),
                   keepAlive_);
  }
  state_.metrics.requestStarted();
  dispatch();
}

void Connection::dispatch() {
  auto message = parser_->release();
  parser_.reset();
  ServiceRequest request;
  request.peer = peer_;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.contentType = std::string(message[http::field::content_type]);
  request.wantsOutcome =
      message[http::field::accept].find(kOutcomeMediaType) != boost::string_view::npos;
  request.body = std::move(message.body());
  busy_ = true;
  wipeBuffer();
  net::post(state_.workers, [self = shared_from_this(), request = std::move(request)]() mutable {
    ServiceReply reply = handleRequest(request, self->state_.services);
    if (self->replyFromWorker(reply)) return;
    net::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
      self->onReplied(reply);
    });
  });
}

bool Connection::replyFromWorker(const ServiceReply& reply) {
  const int fd = socket_.native_handle();
  int unread = 0;
  if (reply.body.size() > kWorkerReplyBytes || ioctl(fd, TIOCOUTQ, &unread) != 0 || unread != 0) {
    return false;
  }
  const bool keepAlive = keepAlive_ && !closing_ && !state_.counts.draining();
  Response response = responseOf(reply, keepAlive);
  std::string bytes = serialized(response);
  // Out of flight before the client has its answer, as when the I/O thread writes it: a client
  // that asks again at once on another connection finds its count as it left it.
  endRequest();
  const size_t sent = sendWithoutWaiting(fd, bytes);
  bytes.erase(0, sent);
  net::post(socket_.get_executor(),
            [self = shared_from_this(), keepAlive, rest = std::move(bytes)]() mutable {
                      self->onSentFromWorker(keepAlive, std::move(rest));
            });
  return true;
}

void Connection::onSentFromWorker(bool keepAlive, std::string rest) {
  busy_ = false;
  state_.memoryTrim.noteRequest();
  keepAlive_ = keepAlive && !closing_;  // a drain that began meanwhile closes it after all
  if (rest.empty()) return onWritten(boost::system::error_code());
  // What the socket did not take at once (the client went, or stopped reading).
  unsent_ = std::move(rest);
  setDeadline(state_.limits.receiveTimeout);
  net::async_write(socket_, net::buffer(unsent_),
                   [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                     self->onWritten(error);
                   });
}

void Connection::endRequest() {
  state_.counts.endRequest(peer_.uid);
  state_.metrics.requestEnded();
}

void Connection::onReplied(ServiceReply& reply) {
  busy_ = false;
  endRequest();
  state_.memoryTrim.noteRequest();
  if (closed_) return tellIfDrained();
  respond(reply, keepAlive_ && !closing_ && !state_.counts.draining());
}

Connection::Response Connection::responseOf(const ServiceReply& reply, bool keepAlive) const {
  Response response(static_cast<http::status>(reply.status), version_);
  response.set(http::field::server, "qorauthd");
  response.set(http::field::content_type, reply.contentType);
  for (const auto& header : reply.headers) response.set(header.first, header.second);
  response.body() = reply.body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

void Connection::respond(const ServiceReply& reply, bool keepAlive) {
  response_ = responseOf(reply, keepAlive);
  keepAlive_ = keepAlive;
  // A client that does not read its answer does not keep the connection either.
  setDeadline(state_.limits.receiveTimeout);
  http::async_write(socket_, response_,
                    [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                      self->onWritten(error);
                    });
}

void Connection::onWritten(const boost::system::error_code& error) {
  clearDeadline();
  response_ = Response();
  unsent_.clear();
  unsent_.shrink_to_fit();
  tellIfDrained();
  if (error || closed_) return close();
  if (!keepAlive_) return lingerAndClose();
  waitForRequest(false);
}

// The draining flag first: a service that is not stopping takes no lock here.
void Connection::tellIfDrained() {
  if (state_.counts.draining() && state_.counts.drained() && state_.drained) state_.drained();
}

void Connection::lingerAndClose() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  if (lingered_ == 0) setDeadline(kLinger);
  socket_.async_read_some(net::buffer(discard_),
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      size_t n) {
                            self->lingered_ += n;
                            if (error || self->closed_ || self->lingered_ > kMaxLingerBytes) {
                              return self->close();
                            }
                            self->lingerAndClose();
                          });
}

// What a request left in the read buffer is cleared: the allocator wipes the room it frees,
// and bytes of the next request, if any, move to a new room first.
void Connection::wipeBuffer() {
  if (buffer_.size() == 0) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    return;
  }
  boost::beast::basic_flat_buffer<WipingAllocator<char>> next;
  const auto pending = buffer_.data();
  auto room = next.prepare(pending.size());
  std::memcpy(room.data(), pending.data(), pending.size());
  next.commit(pending.size());
  buffer_ = std::move(next);
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
  buffer_.clear();
  buffer_.shrink_to_fit();
  state_.counts.remove(this, admitted_);
  if (admitted_) state_.metrics.connectionClosed();
}
