// A small HTTP/1.1 client over a UNIX socket for the service's tests: raw bytes out (so that a
// test can send what no good client would), responses read with Beast's parser, every wait
// bounded so that a hung service fails a test instead of hanging it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include <boost/beast/http.hpp>

struct HttpResponse {
  int status = 0;  // 0: no (whole) response
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keepAlive = false;
};

class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection() { close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connect(const std::string& path) {
    close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return fd_ >= 0 &&
           ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next response; status 0 when none came whole within `timeoutMs`.
  HttpResponse read(int timeoutMs = 20000) {
    namespace http = boost::beast::http;
    HttpResponse out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    parser.eager(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    boost::system::error_code error;
    for (;;) {
      if (!pending_.empty()) {
        const size_t used = parser.put(boost::asio::buffer(pending_), error);
        pending_.erase(0, used);
        if (error == http::error::need_more) error = {};
        if (error) return out;
        if (parser.is_done()) break;
        if (used > 0) continue;
      }
      if (!fill(deadline)) {
        if (parser.is_header_done() && !parser.is_done()) {
          parser.put_eof(error);
          if (!error && parser.is_done()) break;
        }
        return out;
      }
    }
    const auto& message = parser.get();
    out.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(field.value());
    }
    out.body = message.body();
    out.keepAlive = message.keep_alive();
    return out;
  }

  // Whether the service closed the connection within `timeoutMs` (what it still sent is read
  // and dropped).
  bool closedByPeer(int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pending_.clear();
    while (fill(deadline)) pending_.clear();
    return eof_;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
    eof_ = false;
  }
  int fd() const { return fd_; }

 private:
  // Reads what arrives before the deadline; false at the end of the stream or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// The bytes of a request.
inline std::string httpRequest(const std::string& method, const std::string& target,
                               const std::string& body = "", bool keepAlive = true,
                               const std::string& extraHeaders = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders;
  if (!body.empty()) {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
  }
  if (!keepAlive) text += "Connection: close\r\n";
  return text + "\r\n" + body;
}

// One request on a connection of its own.
inline HttpResponse fetch(const std::string& socket, const std::string& method,
                          const std::string& target, const std::string& body = "") {
  HttpConnection connection;
  if (!connection.connect(socket) || !connection.send(httpRequest(method, target, body, false))) {
    return HttpResponse();
  }
  return connection.read();
}
