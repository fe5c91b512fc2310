// StallingProxy: a TCP proxy on 127.0.0.1 in front of a server's port, for paths that fail half
// way. It forwards both ways; on one chosen connection it stops passing the server's bytes on at
// a chosen point, inside a message, and keeps both sockets open: a server, or a network path,
// that sends part of an answer and then goes quiet. It can also pass every answer on late: a
// slow server. It only forwards bytes, so it serves ldaps:// as it serves ldap://; it reads the
// framing of the server's stream (LDAP messages, TLS records) only to find the chosen point.
//
//   qor_test::ProxyOptions o;
//   o.serverPort = slapd.port();
//   o.stall = {qor_test::ProxyStall::Unit::kLdapMessages, 1};  // inside the second message
//   qor_test::StallingProxy proxy(o);                           // proxy.url(), proxy.stalled()
//
// Its thread runs from construction to destruction, which closes every socket. Safe for
// concurrent use: the test's thread asks while the proxy's thread forwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qor_test {

struct ProxyStall {
  // How the point is counted in the server's stream: bytes; LDAP messages (ldap://); TLS
  // application-data records (ldaps:// over TLS 1.2, where each one carries one LDAP message);
  // or the first LDAP message of one kind of answer (ldap://).
  enum class Unit { kNever, kBytes, kLdapMessages, kTlsRecords, kLdapAnswer };
  Unit unit = Unit::kNever;
  // kBytes: the bytes passed on. kLdapAnswer: the answer's protocol tag (0x69 AddResponse,
  // RFC 4511), whose first message is cut in its middle. Otherwise the whole messages passed on
  // (records of other types pass too); the next one is cut in its middle.
  size_t at = 0;
  // The connection it applies to, counted from 0 in the order accepted.
  size_t connection = 0;
};

struct ProxyOptions {
  int serverPort = 0;
  ProxyStall stall;
  int answerDelayMs = 0;  // each byte of the server is passed on this much after it came
};

class StallingProxy {
 public:
  // Listening on a free port of 127.0.0.1 when it returns; throws std::runtime_error when no
  // port can be had.
  explicit StallingProxy(const ProxyOptions& options);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  int port() const;
  std::string url(const std::string& scheme = "ldap") const;  // SCHEME://127.0.0.1:PORT
  // Whether the chosen connection has reached its point: the stall happened.
  bool stalled() const;
  size_t connectionsAccepted() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qor_test
