// A server on 127.0.0.1 that answers every LDAP bind with one result code of the test's choice
// (busy, unavailable, a protocol error ...), with a password-policy answer if asked: what a real
// slapd cannot be made to answer on demand. It speaks only as much LDAP as that takes: it reads
// one message at a time, answers a BindRequest with a BindResponse of that code, and closes the
// connection on anything else (an unbind, a search, bytes that are no LDAP message).
//
// One thread of its own accepts and serves connections one after the other; each read waits at
// most two seconds, so a client that stops talking cannot keep the server from ending. The
// destructor stops the thread and closes the socket. The counters may be read from the test's
// thread while the server runs.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qor_test {

class BindAnswerServer {
 public:
  // Listens at once on a free port. `resultCode` is the LDAP resultCode of every BindResponse;
  // `policyResponse`, unless empty, the value (raw bytes, well-formed or not) of a
  // password-policy response control sent with it; `diagnostic` the diagnosticMessage (Active
  // Directory says why in it: "..., data 775, ...").
  explicit BindAnswerServer(int resultCode, std::string policyResponse = std::string(),
                            std::string diagnostic = std::string());
  ~BindAnswerServer();
  BindAnswerServer(const BindAnswerServer&) = delete;
  BindAnswerServer& operator=(const BindAnswerServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // ldap://127.0.0.1:PORT
  int connections() const { return connections_.load(); }
  int binds() const { return binds_.load(); }

 private:
  void serve();
  void answer(int connection);

  int resultCode_;
  std::string policyResponse_;
  std::string diagnostic_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe: a byte written ends serve()
  std::atomic<int> connections_{0};
  std::atomic<int> binds_{0};
  std::thread thread_;
};

}  // namespace qor_test
