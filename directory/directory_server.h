// DirectoryServer: one directory as the back ends of its realms see it — the connection, the
// naming context to search under and the schema to read it with.
//
// The naming context and the schema are read from the server's root DSE on first use (a base
// DN and an x-schema extension in the URL take precedence), the directory's domain from the
// naming context's entry (an x-domain-sid extension takes precedence); all are kept for the
// life of the object.
// Back ends of realms that name the same directory with the same stored credentials share one
// DirectoryServer, and so one connection. Not safe for concurrent use (see DirectoryConnection).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/confirmed_changes.h"
#include "directory/directory_connection.h"
#include "directory/directory_url.h"
#include "directory/schema_map.h"

class DirectoryServer {
 public:
  DirectoryServer(std::unique_ptr<DirectoryConnection> connection, DirectoryLocation location,
                  int pageSize);
  DirectoryServer(const DirectoryServer&) = delete;
  DirectoryServer& operator=(const DirectoryServer&) = delete;

  // Reads the root DSE and the naming context's entry once it answers. kOk when the naming
  // context, schema and domain are known.
  [[nodiscard]] DirectoryResult prepare();

  // REQUIRES: prepare() answered kOk.
  const SchemaMap& schema() const { return *schema_; }
  const std::string& baseDn() const { return baseDn_; }
  // The account domain whose SIDs the directory's entries may store: x-domain-sid, else the
  // objectSid of the naming context's entry where that is a domain's SID (S-1-5-21-X-Y-Z), as
  // Active Directory keeps it; nothing when neither names one.
  const std::optional<QORSID>& domainSid() const { return domainSid_; }
  // Whether the root DSE lists the Password Modify extended operation (RFC 3062).
  bool offersPasswordModify() const { return passwordModify_; }
  // The containers of new users and groups (x-users, x-groups, else the profile's defaults),
  // as DNs under the base DN; and the id ranges the URL names, if any.
  std::string usersContainer() const;
  std::string groupsContainer() const;
  const DirectoryPlacement& placement() const { return location_.placement; }
  // Whether the server's posixGroup is an auxiliary class (RFC 2307bis: groups are
  // groupOfNames + posixGroup) rather than a structural one (RFC 2307); read from the
  // subschema once and kept.
  [[nodiscard]] DirectoryResult posixGroupIsAuxiliary(bool* out);

  // One request, without paging: for answers of a few entries (a name, a SID, a DN).
  [[nodiscard]] DirectoryResult search(const SearchRequest& request,
                                       std::vector<DirectoryEntry>* out);
  // Every entry, page by page (see paged_search.h).
  [[nodiscard]] DirectoryResult searchAll(const SearchRequest& request,
                                          const std::function<void(DirectoryEntry&)>& visit);
  // Several listings at once, so the server works on them together (directory_connection.h).
  [[nodiscard]] DirectoryResult searchTogether(const std::vector<Listing>& listings);
  [[nodiscard]] DirectoryResult checkPassword(const std::string& dn, const std::string& password,
                                              PasswordPolicyState* policy);

  // Changes with the service login, each read back when its answer is lost
  // (confirmed_changes.h). The connection itself answers a lost answer as such, for a change
  // whose read-back would not tell whether it was this client's (the id counter's step).
  ConfirmedChanges& changes() { return changes_; }
  DirectoryConnection& connection() { return *connection_; }

  std::string serverText() const { return connection_->serverText(); }

 private:
  std::unique_ptr<DirectoryConnection> connection_;
  ConfirmedChanges changes_;
  DirectoryLocation location_;
  int pageSize_;
  const SchemaMap* schema_ = nullptr;
  std::string baseDn_;
  std::optional<QORSID> domainSid_;
  bool passwordModify_ = false;
  std::optional<bool> posixGroupAuxiliary_;
  std::string subschemaDn_;
};
