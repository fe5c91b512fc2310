// A TCP proxy on 127.0.0.1 in front of an LDAP server that cuts a connection where a test says:
// for the tests of changes whose answer is lost.
//
// It forwards every connection to the target port and reads both directions as LDAP messages
// (BER framing only). Armed with a Cut, it acts on the next request of that operation whose
// bytes hold a given text (a DN, say):
//   kDropRequest  the request is never forwarded and the client's connection is closed: the
//                 server never saw the change;
//   kDropAnswer   the request is forwarded, the server's answer to it is read and dropped, and
//                 the client's connection is closed: the change was made, its answer lost;
//   kHoldAnswer   as kDropAnswer, but the connection stays open and silent: the client waits
//                 for an answer that never comes (its timeout);
//   kRefuse       the request is never forwarded; the proxy answers it with `resultCode` (busy,
//                 unavailable ...) as the server would, and the connection goes on.
// `onCut` runs in the proxy's thread at the cut (after the server answered, for the answer
// cuts), e.g. to stop the server. The proxy counts the requests it forwarded by operation.
// dropConnections() closes every open connection at once, as a server that restarts or drops
// idle connections would.
//
// Threads: the proxy runs one thread of its own; its methods may be called from any thread.
// Plain LDAP only (no TLS). No test reaches another address than 127.0.0.1.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor_test {

enum class LdapOp { kBind, kUnbind, kSearch, kModify, kAdd, kDelete, kModifyDn, kExtended, kOther };

struct Cut {
  enum class Mode { kDropRequest, kDropAnswer, kHoldAnswer, kRefuse };
  LdapOp op = LdapOp::kAdd;
  std::string containing;  // bytes the request must hold; empty: any request of `op`
  Mode mode = Mode::kDropAnswer;
  int resultCode = 52;     // kRefuse: the answer's resultCode (52: unavailable)
  std::function<void()> onCut;
};

class CuttingProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:targetPort.
  explicit CuttingProxy(int targetPort);
  ~CuttingProxy();  // closes every connection, ends the thread
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // ldap://127.0.0.1:PORT

  // Arms one cut; cuts armed together fire in order, one request each.
  void arm(Cut cut);
  // Cuts that have fired so far.
  int cutsMade();
  // Requests of `op` forwarded to the server so far.
  int forwarded(LdapOp op);
  // Closes every connection open now; returns once they are closed.
  void dropConnections();

 private:
  struct Link;
  void run();
  void wake();
  void acceptOne();
  // Reads what `from` has; false when the link is to be closed.
  bool pump(Link& link, bool fromClient);
  bool onRequest(Link& link, const std::string& message);
  bool onAnswer(Link& link, const std::string& message);

  int listener_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int dropRequests_ = 0;  // dropConnections() calls not yet carried out
  int dropsDone_ = 0;
  std::vector<Cut> armed_;
  int cutsMade_ = 0;
  std::map<LdapOp, int> forwarded_;

  std::vector<Link> links_;  // the proxy thread's own
  std::thread thread_;
};

}  // namespace qor_test
