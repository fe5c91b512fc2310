// What the files that speak to libldap share: the signal guard of its calls, its result codes
// and texts, the failures its sockets explain. Included only by ldap_connection.cpp (connection,
// TLS, failover, binds), ldap_search.cpp (searches and pages) and ldap_changes.cpp (changes),
// which with ldap_url.cpp, ldap_dn.cpp and socket_deadline.cpp are all of the back end that
// includes <ldap.h>. Pure functions; safe for concurrent use.
#pragma once

#include <ldap.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "directory/directory_connection.h"
#include "directory/directory_url.h"
#include "directory/socket_deadline.h"

namespace ldap_calls {


// libldap writes to its sockets with write(2), so a server that closed the connection would kill
// the process with SIGPIPE. While libldap runs, the calling thread blocks the signal; one that
// this call raised is taken off the pending set before the old mask is back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pendingBefore_ = isPending();
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &previous_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!pendingBefore_ && isPending()) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now = {0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool isPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t previous_;
  bool pendingBefore_ = false;
  bool blocked_ = false;
};

inline timeval timevalOf(int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The server's or the library's further words about the last failure, if any.
std::string diagnostic(LDAP* handle);
// libldap's text of `rc`, with the diagnostic where it says more.
std::string describe(int rc, LDAP* handle);
DirectoryStatus statusOf(int rc);

// A password (a bind's or a change's) goes to another machine only over TLS; success otherwise.
DirectoryResult refuseClearSecret(bool secret, const DirectoryServerUrl& server);

// The failure of a libldap call that the socket explains: its deadline passed (the server
// stopped in the middle of an answer, or never sent one), or the server sent a message above
// the bound (libldap's reader leaves ERANGE in errno). kOk when the socket has nothing to say,
// so that libldap's result code speaks. `error`: errno right after the call.
DirectoryResult socketFailure(const SocketDeadline& deadline, int error, int ms, size_t bound,
                              const std::string& url);

// Whether the server has closed the connection of an idle handle (or it has none).
bool closedByServer(LDAP* handle);

struct MessageFree {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

}  // namespace ldap_calls
