// One client connection of the service: HTTP/1.1 requests read one after another, each handed
// to a worker once it is whole and answered when the worker is done; keep-alive between them.
//
// Reading is asynchronous on the I/O thread, under a deadline: the header and body of a request
// must arrive within the receive timeout, and an idle connection goes after the keep-alive
// time, so that a client sending one byte a second holds no worker and no connection for long.
// A body past its limit gets 413, a header past its limit 431, a request that HTTP cannot read
// 400, each with the connection closed; a uid past its requests in flight gets 503 with
// Retry-After at once. The bytes of a request (a password among them) are wiped from the
// connection's buffers as soon as its reply is written.
//
// Threads: a connection lives on one I/O thread, the one that runs its socket's io_context:
// every handler of it runs there. Only the request it hands over goes to a worker, and the
// reply comes back by a post to that I/O thread; a small one the worker writes into the socket
// first (while a worker has the request, nothing else uses the socket, and nothing closes the
// connection), and the post only says it is done. What connections share is in ServiceState.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "service/request_handler.h"
#include "service/service_state.h"
#include "service/wiping_allocator.h"

class Connection : public boost::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  Connection(Socket socket, ServiceState& state);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Admits the connection, or answers 503 and closes it when the service has its fill.
  void start();
  // Closes an idle connection at once; one with a request in flight closes after its reply.
  void closeWhenIdle();
  // Where its handlers run: start() and closeWhenIdle() are posted there.
  Socket::executor_type executor() { return socket_.get_executor(); }

 private:
  using Body = boost::beast::http::basic_string_body<char, std::char_traits<char>,
                                                     WipingAllocator<char>>;
  using Parser = boost::beast::http::request_parser<Body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Clock = boost::asio::steady_timer::clock_type;

  void waitForRequest(bool first);
  void readRequest();
  void onRead(const boost::system::error_code& error);
  void dispatch();
  // On the worker that made the reply: a small reply goes into the socket from there, so that
  // the client has it without waiting for its turn on the connection's I/O thread, which then
  // learns only that the request is done (and writes what the socket did not take). False: the
  // reply is for the I/O thread to write (a large one, or a client with answers still unread).
  bool replyFromWorker(const ServiceReply& reply);
  void onSentFromWorker(bool keepAlive, std::string rest);
  void onReplied(ServiceReply& reply);
  // Out of flight: the counts and metrics (safe from any thread).
  void endRequest();
  Response responseOf(const ServiceReply& reply, bool keepAlive) const;
  // Writes the reply; `keepAlive` false closes the connection after it.
  void respond(const ServiceReply& reply, bool keepAlive);
  void onWritten(const boost::system::error_code& error);
  // Calls the state's `drained` when the service is draining and nothing is in flight.
  void tellIfDrained();
  // Reads and drops what the client still sends for a while, so that it reads our answer
  // before the connection goes (closing with unread bytes resets it).
  void lingerAndClose();
  // The connection goes at its deadline. One timer serves every phase: a phase that starts
  // moves the deadline only, and the timer, never set further ahead than the shorter of the
  // receive and keep-alive times, moves on to the deadline when it fires before it. So a
  // request changes no timer of the kernel and cancels none, where arming one for each phase
  // (three a request) was a good part of the I/O thread's time.
  void setDeadline(std::chrono::milliseconds after);
  // No deadline while a worker has the request.
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void waitForDeadline(Clock::time_point at);
  void onTimer(const boost::system::error_code& error);
  void wipeBuffer();
  void close();

  Socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  Clock::time_point timerAt_ = Clock::time_point::max();   // when the timer fires; max: it waits not
  ServiceState& state_;
  PeerCredentials peer_;
  boost::beast::basic_flat_buffer<WipingAllocator<char>> buffer_;
  boost::optional<Parser> parser_;
  Response response_;
  bool admitted_ = false;
  bool busy_ = false;      // a request of this connection is with a worker
  // Close after the reply in hand; read by the worker that writes the reply.
  std::atomic<bool> closing_{false};
  std::string unsent_;     // of a reply from a worker, what the socket did not take at once
  bool closed_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  std::array<char, 4096> discard_{};
  size_t lingered_ = 0;
};
