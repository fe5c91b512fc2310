// DirectoryServer: one directory as a back end sees it for the length of one operation — a
// service connection leased from the directory's pool, the naming context to search under and
// the schema to read it with.
//
// prepare() leases the connection and takes what its server said of the directory (its root
// DSE and naming context's entry, directory_facts.h) from the pool, where each server's answer
// is kept once read; a new connection, or one that has moved to a server that has not answered
// yet, reads them first. Users' binds lease a connection of their own for the bind alone. The
// leases end with the object, which hands the connections back (a spoiled one is closed).
//
// Not safe for concurrent use: it belongs to one back end's operation; what it shares with
// other operations (the pool) guards itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "directory/confirmed_changes.h"
#include "directory/connection_lease.h"
#include "directory/directory_connection.h"
#include "directory/directory_facts.h"
#include "directory/directory_pool.h"
#include "directory/directory_url.h"
#include "directory/schema_map.h"

class DirectoryServer {
 public:
  explicit DirectoryServer(boost::shared_ptr<DirectoryPool> pool);
  DirectoryServer(const DirectoryServer&) = delete;
  DirectoryServer& operator=(const DirectoryServer&) = delete;

  // Leases the service connection and knows the directory's facts. kOk when the naming
  // context, schema and domain are known; once it answered kOk, again at once.
  [[nodiscard]] DirectoryResult prepare();

  // REQUIRES: prepare() answered kOk.
  const SchemaMap& schema() const { return *schema_; }
  const std::string& baseDn() const { return facts_->baseDn; }
  // The account domain whose SIDs the directory's entries may store (directory_facts.h).
  const std::optional<QORSID>& domainSid() const { return facts_->domainSid; }
  // Whether the root DSE lists the Password Modify extended operation (RFC 3062).
  bool offersPasswordModify() const { return facts_->passwordModify; }
  // The containers of new users and groups (x-users, x-groups, else the profile's defaults),
  // as DNs under the base DN; and the id ranges the URL names, if any.
  std::string usersContainer() const;
  std::string groupsContainer() const;
  const DirectoryPlacement& placement() const { return pool_->location().placement; }
  // Whether the server's posixGroup is an auxiliary class (RFC 2307bis: groups are
  // groupOfNames + posixGroup) rather than a structural one (RFC 2307); read from the
  // subschema once per server and kept.
  [[nodiscard]] DirectoryResult posixGroupIsAuxiliary(bool* out);

  // One request, without paging: for answers of a few entries (a name, a SID, a DN).
  [[nodiscard]] DirectoryResult search(const SearchRequest& request,
                                       std::vector<DirectoryEntry>* out);
  // Every entry, page by page (see paged_search.h); `stopped` as a Listing's.
  [[nodiscard]] DirectoryResult searchAll(
      const SearchRequest& request, const std::function<void(DirectoryEntry&)>& visit,
      const std::function<bool()>& stopped = std::function<bool()>());
  // The same, each entry as the connection read it (entry_view.h), for listings that turn
  // entries into something else at once.
  [[nodiscard]] DirectoryResult listEntries(
      const SearchRequest& request, const std::function<void(const EntryView&)>& visit,
      const std::function<bool()>& stopped = std::function<bool()>());
  // Several listings at once, so the server works on them together (directory_connection.h).
  [[nodiscard]] DirectoryResult searchTogether(const std::vector<Listing>& listings);
  // On a connection for users' binds, asking first the server that serves the search.
  [[nodiscard]] DirectoryResult checkPassword(const std::string& dn, const std::string& password,
                                              PasswordPolicyState* policy);

  // Changes with the service login, each read back when its answer is lost
  // (confirmed_changes.h). The connection itself answers a lost answer as such, for a change
  // whose read-back would not tell whether it was this client's (the id counter's step).
  // REQUIRES: prepare() answered kOk.
  ConfirmedChanges& changes() { return *changes_; }
  DirectoryConnection& connection() { return *lease_; }

  std::string serverText() const;

 private:
  // The facts of the leased connection's server: kept ones, or read now.
  DirectoryResult settleFacts();

  boost::shared_ptr<DirectoryPool> pool_;
  std::unique_ptr<ConnectionLease> lease_;
  std::optional<ConfirmedChanges> changes_;
  boost::shared_ptr<const DirectoryFacts> facts_;
  std::string factsServer_;  // the server that said them
  const SchemaMap* schema_ = nullptr;
};
