// SocketDeadline: a deadline for every read and write on the socket of one libldap connection,
// the rest of a message begun included.
//
// libldap bounds only the wait for the first byte of an answer (LDAP_OPT_TIMEOUT); once a
// message has begun it reads on until the message is whole, so a server, or a network path,
// that sends part of a message and goes quiet would hold the caller for good, and a TLS
// handshake is not bounded at all. This I/O layer of the connection's socket sits right above
// TCP and below TLS where there is any: each read and write first waits with poll(2) no longer
// than the time left, and fails with ETIMEDOUT once the deadline has passed, remembering that
// it did. The connection arms it before each call of libldap.
//
// The object must outlive the libldap handle it is attached to: the handle's socket keeps a
// pointer to it. Not safe for concurrent use (one connection, one thread at a time).
#pragma once

#include <chrono>

struct ldap;  // libldap's handle, LDAP

class SocketDeadline {
 public:
  SocketDeadline() = default;
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Puts the layer on the socket of `handle`, which must be connected (after ldap_connect, or
  // in the TLS connect callback); once only, later calls answer true. false when libldap
  // refuses it.
  [[nodiscard]] bool attach(ldap* handle);
  bool attached() const { return attached_; }

  // From now on, each read and write of the socket must end within `ms` of now; forgets that
  // an earlier deadline fired.
  void arm(int ms);
  // Whether a read or write failed because the deadline passed, since the last arm().
  bool fired() const { return fired_; }

  // Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline passes: true when
  // it is ready, false with errno ETIMEDOUT (or poll's error) otherwise. For the layer.
  bool awaitReady(int fd, short events);

  // libldap's TLS connect callback (LDAP_OPT_X_TLS_CONNECT_CB, with the SocketDeadline as
  // LDAP_OPT_X_TLS_CONNECT_ARG): attaches the layer just before the handshake of ldaps://,
  // below the TLS layer, so that the handshake is bounded too.
  static int onTlsConnect(ldap* handle, void* session, void* context, void* arg);
  // Whether that callback ran: a TLS handshake began (the TCP connection stood).
  bool handshakeBegan() const { return handshakeBegan_; }

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
  bool fired_ = false;
  bool attached_ = false;
  bool handshakeBegan_ = false;
};
