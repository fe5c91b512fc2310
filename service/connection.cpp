#include "service/connection.h"

#include <sys/socket.h>

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "host/outcome_wire.h"
#include "service/response_stream.h"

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
    // A reply held back goes now: a drain waits for no delay.
    if (delaying_) timer_.cancel();
  } else {
    close();
  }
}

void Connection::armTimer(std::chrono::milliseconds after) {
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    // Time is up: whatever waits on the socket ends with an error, and the connection goes.
    if (!error) self->close();
  });
}

// A new request starts with its first byte: until then the connection is idle (keep-alive);
// from then on header and body have the receive timeout together.
void Connection::waitForRequest(bool first) {
  if (closed_) return;
  if (state_.counts.draining()) return close();
  if (buffer_.size() > 0) return readRequest();  // the next request is here already
  armTimer(first ? state_.limits.receiveTimeout : state_.limits.keepAliveTimeout);
  socket_.async_wait(Socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) {
                       if (error || self->closed_) return self->close();
                       self->readRequest();
                     });
}

void Connection::readRequest() {
  armTimer(state_.limits.receiveTimeout);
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
  timer_.cancel();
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
  // HTTP/1.0 knows no chunks: its replies go whole.
  std::shared_ptr<ResponseStream> stream;
  if (version_ >= 11) {
    auto writer = [self = shared_from_this()](const std::string& contentType, std::string part,
                                              ResponseStream::Done done) {
      net::post(self->socket_.get_executor(),
                [self, contentType, part = std::move(part), done = std::move(done)]() mutable {
                  self->writePart(contentType, std::move(part), done);
                });
    };
    stream = std::make_shared<ResponseStream>(
        writer, 2 * state_.limits.receiveTimeout + std::chrono::seconds(5));
  }
  net::post(state_.workers, [self = shared_from_this(), request = std::move(request),
                             stream]() mutable {
    request.stream = stream.get();
    ServiceReply reply = handleRequest(request, self->state_.services);
    net::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
      self->onReplied(reply);
    });
  });
}

// A reply held back (a failed login's floor, a failing client's delay) waits on the
// connection's own timer, and the client's request stays in flight meanwhile, so that parallel
// connections do not get around it; a drain answers at once.
void Connection::onReplied(ServiceReply& reply) {
  if (!closed_ && !state_.counts.draining() &&
      reply.notBefore > std::chrono::steady_clock::now()) {
    delaying_ = true;
    timer_.expires_at(reply.notBefore);
    timer_.async_wait([self = shared_from_this(), reply = std::move(reply)](
                          const boost::system::error_code&) mutable {
      self->delaying_ = false;
      reply.notBefore = {};
      self->onReplied(reply);
    });
    return;
  }
  busy_ = false;
  state_.counts.endRequest(peer_.uid);
  state_.metrics.requestEnded();
  state_.memoryTrim.noteRequest();
  if (closed_) return tellIfDrained();
  if (reply.streamed) return endStream(std::move(reply.body));
  respond(reply, keepAlive_ && !closing_ && !state_.counts.draining());
}

void Connection::writePart(const std::string& contentType, std::string part,
                           const std::function<void(bool)>& done) {
  if (closed_) return done(false);
  streamPart_ = std::move(part);
  auto written = [self = shared_from_this(), done](const boost::system::error_code& error,
                                                   size_t) {
    self->timer_.cancel();
    if (error) self->close();
    done(!error && !self->closed_);
  };
  auto writeChunk = [self = shared_from_this(), written]() {
    // A client that does not read its answer stops the listing and loses the connection.
    self->armTimer(self->state_.limits.receiveTimeout);
    if (self->streamPart_.empty()) return written(boost::system::error_code(), 0);
    net::async_write(self->socket_, http::make_chunk(net::buffer(self->streamPart_)), written);
  };
  if (streaming_) return writeChunk();
  streaming_ = true;
  keepAlive_ = keepAlive_ && !closing_ && !state_.counts.draining();
  streamHead_ = StreamHead(http::status::ok, version_);
  streamHead_.set(http::field::server, "qorauthd");
  streamHead_.set(http::field::content_type, contentType);
  streamHead_.chunked(true);
  streamHead_.keep_alive(keepAlive_);
  streamWriter_.emplace(streamHead_);
  armTimer(state_.limits.receiveTimeout);
  http::async_write_header(socket_, *streamWriter_,
                           [self = shared_from_this(), writeChunk, written](
                               const boost::system::error_code& error, size_t) {
                             if (error) return written(error, 0);
                             writeChunk();
                           });
}

void Connection::endStream(std::string last) {
  streamPart_ = std::move(last);
  armTimer(state_.limits.receiveTimeout);
  auto ended = [self = shared_from_this()](const boost::system::error_code& error, size_t) {
    self->streaming_ = false;
    self->streamWriter_.reset();
    self->streamPart_.clear();
    self->onWritten(error);
  };
  auto writeLast = [self = shared_from_this(), ended](const boost::system::error_code& error,
                                                      size_t) {
    if (error) return ended(error, 0);
    net::async_write(self->socket_, http::make_chunk_last(), ended);
  };
  if (streamPart_.empty()) return writeLast(boost::system::error_code(), 0);
  net::async_write(socket_, http::make_chunk(net::buffer(streamPart_)), writeLast);
}

void Connection::respond(const ServiceReply& reply, bool keepAlive) {
  response_ = Response(static_cast<http::status>(reply.status), version_);
  response_.set(http::field::server, "qorauthd");
  response_.set(http::field::content_type, reply.contentType);
  for (const auto& header : reply.headers) response_.set(header.first, header.second);
  response_.body() = reply.body;
  response_.keep_alive(keepAlive);
  response_.prepare_payload();
  keepAlive_ = keepAlive;
  // A client that does not read its answer does not keep the connection either.
  armTimer(state_.limits.receiveTimeout);
  http::async_write(socket_, response_,
                    [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                      self->onWritten(error);
                    });
}

void Connection::onWritten(const boost::system::error_code& error) {
  timer_.cancel();
  response_ = Response();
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
  if (lingered_ == 0) armTimer(kLinger);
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
