// DirectoryPool: one directory of the registry (directory_registry.h): its open connections,
// in two kinds, and what its servers said of themselves.
//
// Service connections search and change the directory as the service login; connections for
// users' binds only check passwords, so a connection that a user's bind left bound as that user
// never searches. Each kind holds at most its limit of connections, in use and idle together.
// A back end leases a connection for the length of one operation (connection_lease.h); a lease
// that finds every connection of its kind in use waits for one to come free, at most
// `leaseWait`, then fails with a message that says so. A connection whose lease ended spoiled is
// closed, not handed back; the next lease that needs one opens a new one. An idle connection is
// closed once it has stood unused for `idleTimeout`, when the next lease or the registry's
// probe meets it (one that the server closed meanwhile is found out by the connection itself:
// it opens again before it sends a request, and a change, that matters).
//
// The pool serves through one server of its list at a time, its active server: the first at
// the start. A new connection tries the active server first, then the others in list order; a
// sound connection handed back from another server while the active one is marked down
// (down_servers.h) makes that server the active one; an idle connection on any other server is
// closed rather than leased. The pool moves back to an earlier server once that one may be
// tried again (its mark lifted, or its back-off run out), but only at a quiet moment: no
// connection of the pool in use, and none for `failBackQuiet`. Where the servers replicate
// each other (multi-provider), a pool that wrote through two of them at once, or through one
// right after the other, would write one entry (an id counter, a user added and then edited)
// on both within the replication's delay, which the servers may keep different for good, and
// would hand out one POSIX id on both. So under steady load the pool stays on the server that
// took over, and moves back when the load pauses.
//
// The facts (directory_facts.h) are kept per server: read on each new connection, and on one
// that has moved to a server that has not answered them yet, and kept for every later lease of
// a connection to that server. A server that answers otherwise than it did before has its new
// answer kept from then on; so has whether its posixGroup is auxiliary, read once from its
// subschema.
//
// The service password lives in the pool's connection options (to open connections) and in
// each connection's own copy; both are wiped when they end.
//
// Threads: shared by the back ends of request objects on any thread. The options, location,
// settings and factory are immutable after construction; the idle connections, the counts of
// connections in use and of leases waiting, the active server, the facts and the retired flag
// are guarded by one mutex (with a condition variable for leases that wait), which is taken
// before the down marks' own and never after. No server is asked and no connection closed while
// it is held. Each connection is used by one lease at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "directory/connection_lease.h"
#include "directory/directory_connection.h"
#include "directory/directory_facts.h"
#include "directory/directory_url.h"
#include "directory/ldap_connection.h"
#include "directory/pool_clock.h"
#include "directory/pool_settings.h"

// Makes a connection with these options; the registry's makes an LdapConnection, tests a fake.
using DirectoryConnectionFactory =
    std::function<std::unique_ptr<DirectoryConnection>(const LdapConnectionOptions&)>;

class DirectoryPool : public boost::enable_shared_from_this<DirectoryPool> {
 public:
  struct Counts {
    size_t serviceIdle = 0;
    size_t serviceInUse = 0;
    size_t bindIdle = 0;
    size_t bindInUse = 0;
    size_t waiting = 0;  // leases waiting for a connection to come free
  };

  // Takes the options (the service password among them) and wipes the caller's password.
  DirectoryPool(LdapConnectionOptions* options, DirectoryLocation location, int pageSize,
                DirectoryConnectionFactory factory, const DirectoryPoolSettings& settings,
                ClockSource clock = steadyClock());
  ~DirectoryPool();
  DirectoryPool(const DirectoryPool&) = delete;
  DirectoryPool& operator=(const DirectoryPool&) = delete;

  // A connection of `kind` for the caller alone; null and *failure when none came free in
  // time. REQUIRES: the pool is held by a boost::shared_ptr.
  std::unique_ptr<ConnectionLease> lease(ConnectionKind kind, DirectoryResult* failure);

  const DirectoryLocation& location() const { return location_; }
  int pageSize() const { return pageSize_; }

  // What `server` (a URL as serverText() gives it) said of the directory; null before it said.
  boost::shared_ptr<const DirectoryFacts> factsOf(const std::string& server) const;
  // Keeps what `server` says now, and answers what is kept (the earlier object when it says
  // the same).
  boost::shared_ptr<const DirectoryFacts> noteFacts(const std::string& server,
                                                    const DirectoryFacts& facts);
  // Whether the subschema of `server` makes posixGroup auxiliary, as far as it was read for
  // these facts.
  std::optional<bool> posixGroupAuxiliary(const std::string& server,
                                          const DirectoryFacts* facts) const;
  void notePosixGroupAuxiliary(const std::string& server, const DirectoryFacts* facts,
                               bool auxiliary);

  // Housekeeping for the registry. Closes idle connections past the idle timeout, moves the
  // pool back to an earlier server that answers again when it is quiet, and closes the idle
  // connections on other servers than the active one.
  void closeIdle();
  // Out of the registry: idle connections are closed now, and those in use when their lease
  // ends.
  void retire();
  // Nothing open or leased, and no lease for an idle timeout.
  bool unused() const;
  bool serves(const std::string& url) const;
  // The URLs of its servers (scheme, host and port), in order.
  std::vector<std::string> serverUrls() const;
  // A request of the pool's directory was answered without it, every server being marked
  // down: the pool stays in the registry as if leased, and with it the marks that the probe
  // keeps.
  void noteOfflineUse();
  // A connection to `url` alone, outside the counts, for the registry to see whether that
  // server answers again. REQUIRES: serves(url).
  std::unique_ptr<DirectoryConnection> probeConnection(const std::string& url) const;

  Counts counts() const;

 private:
  friend class ConnectionLease;
  struct Idle {
    std::unique_ptr<DirectoryConnection> connection;
    PoolClock::time_point since;
  };
  struct Shelf {
    std::vector<Idle> idle;  // the most recently used last
    size_t inUse = 0;
    size_t limit = 0;
  };
  struct ServerFacts {
    boost::shared_ptr<const DirectoryFacts> facts;
    std::optional<bool> posixGroupAuxiliary;
  };
  using Doomed = std::vector<std::unique_ptr<DirectoryConnection>>;

  // The end of a lease: the connection back on its shelf when it is sound, else closed.
  void giveBack(ConnectionKind kind, std::unique_ptr<DirectoryConnection> connection, bool sound);
  Shelf& shelf(ConnectionKind kind) { return kind == ConnectionKind::kService ? service_ : bind_; }
  // An idle connection fit to lease, or null; moves the unfit ones to *doomed. REQUIRES: mutex_.
  std::unique_ptr<DirectoryConnection> takeIdle(Shelf& shelf, Doomed* doomed);
  // A new connection, with the active server first in its list. REQUIRES: mutex_.
  std::unique_ptr<DirectoryConnection> openNew();
  // The active server: followed to where a connection went while it is marked down, and back
  // to the earliest server that may be tried again when the pool is quiet. REQUIRES: mutex_.
  void follow(const DirectoryConnection& connection);
  void failBackIfQuiet();
  bool elsewhere(const DirectoryConnection& connection) const;
  size_t serverIndex(const std::string& url) const;
  void closeIdleOn(Shelf& shelf, Doomed* doomed);

  LdapConnectionOptions options_;  // immutable until the destructor wipes its password
  const DirectoryLocation location_;
  const int pageSize_;
  const DirectoryConnectionFactory factory_;
  const DirectoryPoolSettings settings_;
  const ClockSource clock_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  Shelf service_;
  Shelf bind_;
  size_t waiting_ = 0;
  size_t active_ = 0;  // index in options_.servers
  bool retired_ = false;
  PoolClock::time_point lastUse_;
  PoolClock::time_point lastOfflineUse_;
  std::map<std::string, ServerFacts> facts_;
};
