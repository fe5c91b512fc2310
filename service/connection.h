// One client connection of the service: HTTP/1.1 requests read one after another, each handed
// to a worker once it is whole and answered when the worker is done; keep-alive between them.
// A request whose answer cannot block (inline_requests.h) is answered on the I/O thread that
// read it instead, through the same code, and written as a worker's reply would be.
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
// reply comes back by a post to that I/O thread. A small whole reply that waits for nothing the
// worker writes into the socket itself (while a worker has the request and streams nothing,
// nothing else writes to the socket and nothing closes the connection) and posts nothing: the
// I/O thread, which watches the socket for the next request meanwhile, learns that the request
// is done from `handOver_` when the next request comes, its timer fires, or a drain asks.
// What connections share is in ServiceState.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "service/moving_deadline.h"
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
  // Where its handlers run: closeWhenIdle() is posted there, and start() too unless the
  // accepting thread is this one.
  Socket::executor_type executor() { return socket_.get_executor(); }

 private:
  using Body = boost::beast::http::basic_string_body<char, std::char_traits<char>,
                                                     WipingAllocator<char>>;
  using Parser = boost::beast::http::request_parser<Body>;
  using StreamHead = boost::beast::http::response<boost::beast::http::empty_body>;

  // Where a request handed to a worker stands; the worker and the I/O thread both change it.
  enum HandOver : int {
    kWithWorker,       // the worker has it
    kReadable,         // the socket became readable meanwhile: the worker posts when done
    kWrittenByWorker,  // the worker wrote the reply whole and posted nothing
    kPosted,           // the worker posted the reply, or that it is done, to the I/O thread
  };

  void waitForRequest(bool first);
  void watchSocket();
  // Whether the client's bytes are in the socket already.
  bool bytesWaiting();
  void onReadable(const boost::system::error_code& error);
  // On the I/O thread, once the worker wrote the reply and posted nothing: what the post would
  // have done (the keep-alive time runs from the reply's write).
  void finishWorkerReply();
  // Whether the worker wrote the reply and posted nothing; if so, finishes it.
  bool collectWorkerReply();
  void readRequest();
  void onRead(const boost::system::error_code& error);
  void dispatch();
  // On the worker that made the reply: a small whole reply that waits for nothing goes into the
  // socket from there, when the client has read every answer before it, so that the client
  // does not wait for its turn on the connection's I/O thread, which then learns only that the
  // request is done (and writes what the socket did not take). False: the reply is for the I/O
  // thread (streamed, held back, large, or a client with answers still unread).
  bool replyFromWorker(const ServiceReply& reply, int fd, unsigned version, bool keepAlive);
  void onSentFromWorker(bool keepAlive, std::string rest);
  void onReplied(ServiceReply& reply);
  // Out of flight: the counts and the metrics (safe from any thread).
  void endRequest();
  // A part of a reply whose body goes out while its request runs (response_stream.h): the head
  // with the first, each part as a chunk; `done` says whether it was written.
  void writePart(const std::string& contentType, std::string part,
                 const std::function<void(bool)>& done);
  // The last part of a streamed reply and the body's end.
  void endStream(std::string last);
  // Writes the reply; `keepAlive` false closes the connection after it.
  void respond(const ServiceReply& reply, bool keepAlive);
  // Writes what `outgoing_` holds, under the receive timeout.
  void writeOutgoing();
  void onWritten(const boost::system::error_code& error);
  // Calls the state's `drained` when the service is draining and nothing is in flight.
  void tellIfDrained();
  // Reads and drops what the client still sends for a while, so that it reads our answer
  // before the connection goes (closing with unread bytes resets it).
  void lingerAndClose();
  // The connection goes `after` from now unless a phase moves its deadline first.
  void setDeadline(std::chrono::milliseconds after);
  void waitForDeadline(MovingDeadline::Clock::time_point at);
  void onTimer(const boost::system::error_code& error);
  void wipeBuffer();
  void close();

  Socket socket_;
  ServiceState& state_;
  boost::asio::steady_timer timer_;  // the deadline's
  MovingDeadline deadline_;
  boost::asio::steady_timer delay_;  // a reply held back

  PeerCredentials peer_;
  boost::beast::basic_flat_buffer<WipingAllocator<char>> buffer_;
  boost::optional<Parser> parser_;
  std::string outgoing_;   // the reply being written
  bool admitted_ = false;
  bool busy_ = false;      // a request of this connection is with a worker
  // Close after the reply in hand; read by the worker that writes the reply.
  std::atomic<bool> closing_{false};
  bool delaying_ = false;  // the reply in hand waits on the timer (a failed login's delay)
  bool closed_ = false;
  bool watching_ = false;   // a wait for the socket to become readable is pending
  bool readable_ = false;   // it became readable while a worker had the request
  bool lingering_ = false;
  std::atomic<int> handOver_{kPosted};
  // When the worker wrote the reply: set before handOver_ says so, read after.
  MovingDeadline::Clock::time_point writtenAt_{};
  // The reply being streamed: its head, its serializer and the part being written.
  StreamHead streamHead_;
  boost::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
      streamWriter_;
  std::string streamPart_;
  bool streaming_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  std::array<char, 4096> discard_{};
  size_t lingered_ = 0;
};
