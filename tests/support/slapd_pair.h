// Two real slapd servers that replicate each other (multi-provider syncrepl), for the tests of a
// directory whose users replicate it: two writable servers with the same suffix, data, root DN
// and accounts, each a SlapdServer of its own (slapd_server.h) on 127.0.0.1.
//
// Each half has its serverID (a is 1, b is 2), syncprov, and a consumer of the other half
// (refreshAndPersist, retried every second, binding as the root DN). The test's LDIF is loaded
// into a (entryCSNs of server 1, then its contextCSN written) and a's database copied to b, so
// both start with the same entries, entryUUIDs and contextCSN and neither has anything to
// refresh. start() returns once both run and agree (inSync()).
//
// A half is stopped, restarted, paused by its process id through a() and b() as any
// SlapdServer; it keeps its port. After a restart the half pulls the other's changes at once,
// but the other's consumer reconnects only on its next retry: call waitInSync() where a test
// needs both directions live. Writing one entry on both halves at once can leave them
// different for good (slapd keeps each half's own value): a test that means them to agree
// writes each entry through one server at a time.
//
// Not safe for concurrent use; start, stop and restart the halves from the test's main thread
// (a half dies with the thread that started it, as SlapdServer says).
#pragma once

#include <string>
#include <vector>

#include "tests/support/slapd_server.h"

namespace qor_test {

class SlapdPair {
 public:
  // The options of both halves (serverId and peerPort are the pair's; TLS is not offered).
  explicit SlapdPair(SlapdOptions options = SlapdOptions());
  SlapdPair(const SlapdPair&) = delete;
  SlapdPair& operator=(const SlapdPair&) = delete;

  // Loads the LDIF, starts both halves on free ports and waits until they agree (at most
  // options.startTimeoutMs). Throws SlapdError.
  void start();

  SlapdServer& a() { return a_; }
  SlapdServer& b() { return b_; }
  const SlapdServer& a() const { return a_; }
  const SlapdServer& b() const { return b_; }
  // The directory of a realm naming both, a first: "ldap://.../<suffix> ldap://.../<suffix>".
  std::string baseUrls() const { return a_.baseUrl() + " " + b_.baseUrl(); }

  // Whether both halves run, each one's consumer holds a connection to the other half, and
  // both hold the same contextCSN and the same entries (DN and entryCSN); *why says what
  // differs when they do not.
  bool inSync(std::string* why) const;
  // Polls inSync() until it holds; false (and *why) after timeoutMs.
  bool waitInSync(int timeoutMs, std::string* why) const;

  // Every entry of a half under the suffix, read as the root DN, as "DN entryCSN" lines in
  // sorted order; false when the search failed (*why).
  static bool entriesOf(const SlapdServer& half, std::vector<std::string>* out, std::string* why);

 private:
  SlapdServer a_;
  SlapdServer b_;
};

}  // namespace qor_test
