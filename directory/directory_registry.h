// DirectoryRegistry: the directories of the process, each a DirectoryPool of open connections
// and what its servers said of themselves, by what makes two realms the same directory to its
// servers (directory_key.h); and the servers that are marked down, shared by every connection
// of the registry (down_servers.h).
//
// A back end asks for its realm's pool when it binds the realm (init). A realm whose record or
// stored password changed gets the pool of its new key; the pool of its old key, once no realm
// is bound to it, leaves the registry: its idle connections are closed at once and the others
// when their leases end, and it is gone with the last back end that holds it. A pool of a
// realm that was deleted closes its connections as they pass the idle timeout, and leaves the
// registry once it holds none.
//
// How it is driven. The engine and the plug-in create no threads: requests do their own
// housekeeping as they lease (idle connections past the timeout are closed, a server whose
// back-off has run out is tried by the next connection that opens), and a host that lives long
// (the agent service) calls probe() from a timer of its own, every few seconds: it retries the
// servers whose back-off has run out, so that requests find them up again without paying for
// it, moves quiet pools back to a server that answers again (directory_pool.h), closes idle
// connections past the idle timeout and lets unused pools go. probe() blocks while it asks a server (at most the
// network and operation timeouts per server it retries): call it from a thread that serves no
// request. `qorauth`, which serves one request per process, never calls it: its registry lives
// for that one request.
//
// Threads: safe for concurrent use. The map of pools and the realms bound to them are guarded
// by the registry's mutex, which is never held while a server is asked or a connection closed,
// and is taken before a pool's mutex or the bindings', never after; each pool, the bindings
// and the down marks guard themselves.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "directory/directory_pool.h"
#include "directory/down_servers.h"
#include "directory/pool_clock.h"
#include "directory/pool_settings.h"
#include "directory/realm_bindings.h"
#include "framework/security/guid.h"

class DirectoryRegistry {
 public:
  struct Counts {
    size_t directories = 0;
    DirectoryPool::Counts connections;  // summed over the directories
    size_t serversDown = 0;
  };

  DirectoryRegistry(DirectoryConnectionFactory factory, const DirectoryPoolSettings& settings,
                    ClockSource clock = steadyClock());
  DirectoryRegistry(const DirectoryRegistry&) = delete;
  DirectoryRegistry& operator=(const DirectoryRegistry&) = delete;

  // The plug-in's registry: LdapConnections, settings from the environment (read on first use).
  static const boost::shared_ptr<DirectoryRegistry>& processWide();

  // The pool of `key`, made with these options (the service password among them) when the
  // registry holds none yet; the realm is bound to it from now on. *options' password is wiped
  // either way.
  boost::shared_ptr<DirectoryPool> bind(const QORGUID& realm, const std::string& key,
                                        LdapConnectionOptions* options,
                                        const DirectoryLocation& location, int pageSize);
  // The pool of `key` when the registry holds one, the realm bound to it as bind() does; null
  // when it holds none (then the caller binds with the password).
  boost::shared_ptr<DirectoryPool> bindExisting(const QORGUID& realm, const std::string& key);

  // The realms' bindings (realm_bindings.h); a realm that leaves the registry leaves them too.
  RealmBindings& bindings() { return bindings_; }

  // See the header comment. Answers the number of servers still marked down. A directory
  // whose every server is marked has its servers tried at each probe, whatever their
  // back-off: a host that answers such a directory's requests without asking it
  // (everyServerDown) learns from the probe alone that a server is back.
  size_t probe();
  // Whether every server of `location` is marked down. When so, the pools of those servers
  // stay in the registry (DirectoryPool::noteOfflineUse), so that their marks and trials go on.
  bool everyServerDown(const DirectoryLocation& location);
  // Whether any server of the registry is marked down: false answers everyServerDown for every
  // location at the cost of one load, before its URL list is even parsed.
  bool anyServerDown() const { return downServers_->anyMarked(); }

  Counts counts() const;
  const boost::shared_ptr<DownServers>& downServers() const { return downServers_; }

  // Lets every pool go (their connections close as their leases end) and forgets the marks:
  // for the plug-in's last finalisation.
  void clear();

 private:
  // Whether `url` answers: a connection of its own to it alone binds and reads the root DSE.
  bool answers(DirectoryPool& pool, const std::string& url);
  void dropUnusedPools();
  // The servers to try in this probe: those whose back-off ran out, and every server of a
  // pool whose servers are all marked; each claimed.
  std::vector<std::string> claimTrials(
      const std::vector<boost::shared_ptr<DirectoryPool>>& pools);
  // Under mutex_: binds the realm to `key`, answering the pool it leaves unused (to retire).
  boost::shared_ptr<DirectoryPool> rebindLocked(const QORGUID& realm, const std::string& key);

  const DirectoryConnectionFactory factory_;
  const DirectoryPoolSettings settings_;
  const ClockSource clock_;
  const boost::shared_ptr<DownServers> downServers_;

  mutable std::mutex mutex_;
  std::map<std::string, boost::shared_ptr<DirectoryPool>> pools_;  // by key
  std::map<QORGUID, std::string> keyOfRealm_;
  RealmBindings bindings_;
};
