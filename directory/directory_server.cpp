/*
 * Gives one back end its view of a directory through a leased connection. prepare() comes first:
 * it takes the service lease, settles the server's facts and picks the schema map, on which the
 * searches and container names rely. Searches then run on that one lease, while checkPassword()
 * takes a separate lease of the other kind for each call. Facts, and whether posixGroup is
 * auxiliary, are kept in the pool, so later leases need not ask the server again.
 */
#include "directory/directory_server.h"

#include <utility>

#include "directory/distinguished_name.h"
#include "directory/entry_view.h"
#include "directory/paged_search.h"
#include "framework/base/string_util.h"

namespace {

// A container of the URL, or the profile's default, as a DN under the base DN: a DN that does
// not end in the base DN is read as relative to it.
std::string underBase(const std::string& container, const std::string& base) {
  if (base.empty()) return container;
  const std::string c = canonicalDn(container);
  const std::string b = canonicalDn(base);
  // The comma test makes the match end at a component boundary. With base dc=x,dc=org (11
  // characters) and container ou=people,dc=x,dc=org (21), the character at 21 - 11 - 1 = 9 is the
  // comma, so the container is kept as given; plain ou=people gets the base appended.
  if (c == b || (c.size() > b.size() && c.compare(c.size() - b.size(), b.size(), b) == 0 &&
                 c[c.size() - b.size() - 1] == ',')) {
    return container;
  }
  return container + "," + base;
}

// Whether an objectClasses value of the subschema defines posixGroup as AUXILIARY.
bool definesAuxiliaryPosixGroup(const std::string& definition) {
  const std::string lower = toLower(definition);
  // The quotes on both sides make the name match whole, so a longer name that merely starts with
  // posixGroup is not taken for it.
  return lower.find("'posixgroup'") != std::string::npos &&
         lower.find(" auxiliary") != std::string::npos;
}

}  // namespace

DirectoryServer::DirectoryServer(boost::shared_ptr<DirectoryPool> pool) : pool_(std::move(pool)) {}

std::string DirectoryServer::usersContainer() const {
  // With no container given, the default comes from schema_, which is null until prepare() has
  // succeeded.
  const std::string& given = placement().usersContainer;
  return underBase(given.empty() ? schema_->defaultUsersContainer : given, baseDn());
}

std::string DirectoryServer::groupsContainer() const {
  const std::string& given = placement().groupsContainer;
  return underBase(given.empty() ? schema_->defaultGroupsContainer : given, baseDn());
}

std::string DirectoryServer::serverText() const {
  // Before a lease there is no connection to name, so the first configured server stands in, or an
  // empty string when the list is empty.
  if (lease_) return lease_->serverText();
  const std::vector<DirectoryServerUrl>& servers = pool_->location().servers;
  return servers.empty() ? std::string() : servers.front().url();
}

// Needs prepare() to have succeeded, for facts_ and the lease. A failed search leaves *out
// untouched and notes nothing, so the next call asks again.
DirectoryResult DirectoryServer::posixGroupIsAuxiliary(bool* out) {
  if (const std::optional<bool> known = pool_->posixGroupAuxiliary(factsServer_, facts_.get())) {
    *out = *known;
    return DirectoryResult::success();
  }
  SearchRequest request;
  request.base = facts_->subschemaDn.empty() ? "cn=Subschema" : facts_->subschemaDn;
  request.scope = SearchScope::kBase;
  request.filter = "(objectClass=subschema)";
  request.attributes = {"objectClasses"};
  std::vector<DirectoryEntry> entries;
  DirectoryResult r = search(request, &entries);
  if (!r.ok()) return r;
  // A subschema that answers without a matching definition counts as not auxiliary, and that
  // answer is kept too.
  bool auxiliary = false;
  for (const DirectoryEntry& e : entries) {
    for (const std::string& d : e.values("objectclasses")) {
      if (definesAuxiliaryPosixGroup(d)) auxiliary = true;
    }
  }
  pool_->notePosixGroupAuxiliary(factsServer_, facts_.get(), auxiliary);
  *out = auxiliary;
  return DirectoryResult::success();
}

DirectoryResult DirectoryServer::prepare() {
  // schema_ is set last, so it doubles as the sign that everything succeeded. If the facts fail,
  // the lease stays and the next call resumes from there.
  if (schema_ != nullptr) return DirectoryResult::success();
  if (!lease_) {
    DirectoryResult failure;
    lease_ = pool_->lease(ConnectionKind::kService, &failure);
    if (!lease_) return failure;
    changes_.emplace(*lease_);
  }
  DirectoryResult r = settleFacts();
  if (!r.ok()) return r;
  schema_ = &SchemaMap::of(facts_->profile);
  return r;
}

// A connection made for this lease reads them whatever is kept: the server may have changed
// its mind since it last said them (a restart with another configuration).
DirectoryResult DirectoryServer::settleFacts() {
  if (!lease_->fresh()) {
    // A reused connection normally finds its server's facts in the pool; when there are none,
    // control falls through to reading them.
    factsServer_ = lease_->serverText();
    facts_ = pool_->factsOf(factsServer_);
    if (facts_) return DirectoryResult::success();
  }
  DirectoryFacts read;
  DirectoryResult r = readDirectoryFacts(*lease_, pool_->location(), &read);
  if (!r.ok()) return r;
  // The connection has opened by now, on the server that answered.
  factsServer_ = lease_->serverText();
  // noteFacts() may answer the earlier object instead of a new one, and that pointer is what
  // posixGroupIsAuxiliary() passes back to the pool, so keep its answer and not a copy of `read`.
  facts_ = pool_->noteFacts(factsServer_, read);
  return r;
}

DirectoryResult DirectoryServer::search(const SearchRequest& request,
                                        std::vector<DirectoryEntry>* out) {
  SearchPage page;
  // Fetches a single page, and *out is replaced even when the search fails; searchAll() and
  // listEntries() are for results that may run longer.
  DirectoryResult r = lease_->search(request, &page);
  *out = std::move(page.entries);
  return r;
}

DirectoryResult DirectoryServer::searchAll(const SearchRequest& request,
                                           const std::function<void(DirectoryEntry&)>& visit,
                                           const std::function<bool()>& stopped) {
  const auto copied = [&](const EntryView& view) {
    // The visitor receives an entry of its own that it may change; listEntries() spares this copy
    // by passing the view itself.
    DirectoryEntry entry = view.toEntry();
    visit(entry);
  };
  return listEntries(request, copied, stopped);
}

DirectoryResult DirectoryServer::listEntries(const SearchRequest& request,
                                             const std::function<void(const EntryView&)>& visit,
                                             const std::function<bool()>& stopped) {
  return lease_->searchTogether({Listing{request, visit, stopped}}, pool_->pageSize());
}

DirectoryResult DirectoryServer::searchTogether(const std::vector<Listing>& listings) {
  return lease_->searchTogether(listings, pool_->pageSize());
}

DirectoryResult DirectoryServer::checkPassword(const std::string& dn, const std::string& password,
                                               PasswordPolicyState* policy) {
  DirectoryResult failure;
  std::unique_ptr<ConnectionLease> binds = pool_->lease(ConnectionKind::kUserBind, &failure);
  if (!binds) return failure;
  // Must precede the check. It asks for the server this object already works on, since with
  // replication another one may not yet hold a password just changed there.
  if (lease_) binds->preferServer(lease_->serverText());
  return binds->checkPassword(dn, password, policy);
}
