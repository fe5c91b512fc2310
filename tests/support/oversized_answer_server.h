// OversizedAnswerServer: a fake LDAP server on 127.0.0.1 whose answer has no end. It accepts the
// bind of each connection, then answers the next request with a message whose header announces
// 2 GiB and sends its body, zeros, as fast as the client reads them: a client that believed the
// header would hold the whole message in memory. So that such a client costs the test machine a
// bounded amount, it stops after kBodyBytes and then keeps the connection open in silence.
//
// Its thread runs from construction to destruction, which closes every socket. Safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qor_test {

class OversizedAnswerServer {
 public:
  static constexpr size_t kAnnouncedBytes = 0x7fffffff;
  static constexpr size_t kBodyBytes = 160u << 20;

  // Listening on a free port when it returns; throws std::runtime_error when none can be had.
  OversizedAnswerServer();
  ~OversizedAnswerServer();
  OversizedAnswerServer(const OversizedAnswerServer&) = delete;
  OversizedAnswerServer& operator=(const OversizedAnswerServer&) = delete;

  int port() const;
  std::string url() const;  // ldap://127.0.0.1:PORT
  // Whether a connection got as far as the oversized answer.
  bool answered() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qor_test
