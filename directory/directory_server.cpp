#include "directory/directory_server.h"

#include <utility>

#include "directory/directory_sid.h"
#include "directory/distinguished_name.h"
#include "directory/paged_search.h"
#include "framework/base/string_util.h"

namespace {

// The naming context to search under when the URL names none: Active Directory says which one
// is the domain's; another server must hold exactly one (slapd lists only its databases).
DirectoryResult namingContextOf(const DirectoryEntry& rootDse, std::string* out) {
  const std::string& preferred = rootDse.first("defaultnamingcontext");
  if (!preferred.empty()) {
    *out = preferred;
    return DirectoryResult::success();
  }
  const std::vector<std::string>& contexts = rootDse.values("namingcontexts");
  if (contexts.size() == 1) {
    *out = contexts.front();
    return DirectoryResult::success();
  }
  if (contexts.empty()) {
    return DirectoryResult::failure(
        DirectoryStatus::kFailed,
        "the server names no naming context; give the base DN in the URL (ldap://HOST/BASE-DN)");
  }
  std::string names;
  for (const std::string& c : contexts) names += (names.empty() ? "" : ", ") + c;
  return DirectoryResult::failure(DirectoryStatus::kFailed,
                                  "the server holds several naming contexts (" + names +
                                      "); give the base DN in the URL (ldap://HOST/BASE-DN)");
}

// The naming context's objectSid, when it is a domain's SID; a context without one (any
// directory but Active Directory, as a rule), or one the service login may not read, gives none.
DirectoryResult readDomainSid(DirectoryConnection& connection, const std::string& base,
                              std::optional<QORSID>* out) {
  out->reset();
  SearchRequest request;
  request.base = base;
  request.scope = SearchScope::kBase;
  request.filter = "(objectClass=*)";
  request.attributes = {"objectSid"};
  SearchPage page;
  DirectoryResult r = connection.search(request, &page);
  if (r.status == DirectoryStatus::kNoSuchObject) return DirectoryResult::success();
  if (!r.ok()) return r;
  if (page.entries.empty()) return r;
  const std::string& bytes = page.entries.front().first("objectsid");
  QORSID sid;
  if (!bytes.empty() && sid.fromBinary(bytes.data(), bytes.size()) == 0 &&
      isAccountDomainSid(sid)) {
    *out = sid;
  }
  return r;
}

const char kPasswordModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";

// A container of the URL, or the profile's default, as a DN under the base DN: a DN that does
// not end in the base DN is read as relative to it.
std::string underBase(const std::string& container, const std::string& base) {
  if (base.empty()) return container;
  const std::string c = canonicalDn(container);
  const std::string b = canonicalDn(base);
  if (c == b || (c.size() > b.size() && c.compare(c.size() - b.size(), b.size(), b) == 0 &&
                 c[c.size() - b.size() - 1] == ',')) {
    return container;
  }
  return container + "," + base;
}

// Whether an objectClasses value of the subschema defines posixGroup as AUXILIARY.
bool definesAuxiliaryPosixGroup(const std::string& definition) {
  const std::string lower = toLower(definition);
  return lower.find("'posixgroup'") != std::string::npos &&
         lower.find(" auxiliary") != std::string::npos;
}

}  // namespace

std::string DirectoryServer::usersContainer() const {
  const std::string& given = location_.placement.usersContainer;
  return underBase(given.empty() ? schema_->defaultUsersContainer : given, baseDn_);
}

std::string DirectoryServer::groupsContainer() const {
  const std::string& given = location_.placement.groupsContainer;
  return underBase(given.empty() ? schema_->defaultGroupsContainer : given, baseDn_);
}

DirectoryResult DirectoryServer::posixGroupIsAuxiliary(bool* out) {
  if (!posixGroupAuxiliary_) {
    SearchRequest request;
    request.base = subschemaDn_.empty() ? "cn=Subschema" : subschemaDn_;
    request.scope = SearchScope::kBase;
    request.filter = "(objectClass=subschema)";
    request.attributes = {"objectClasses"};
    std::vector<DirectoryEntry> entries;
    DirectoryResult r = search(request, &entries);
    if (!r.ok()) return r;
    bool auxiliary = false;
    for (const DirectoryEntry& e : entries) {
      for (const std::string& d : e.values("objectclasses")) {
        if (definesAuxiliaryPosixGroup(d)) auxiliary = true;
      }
    }
    posixGroupAuxiliary_ = auxiliary;
  }
  *out = *posixGroupAuxiliary_;
  return DirectoryResult::success();
}

DirectoryServer::DirectoryServer(std::unique_ptr<DirectoryConnection> connection,
                                 DirectoryLocation location, int pageSize)
    : connection_(std::move(connection)),
      changes_(*connection_),
      location_(std::move(location)),
      pageSize_(pageSize) {}

DirectoryResult DirectoryServer::prepare() {
  if (schema_ != nullptr) return DirectoryResult::success();
  SearchRequest request;
  request.base = "";
  request.scope = SearchScope::kBase;
  request.attributes = {"namingContexts", "defaultNamingContext", "supportedCapabilities",
                        "supportedExtension", "subschemaSubentry"};
  std::vector<DirectoryEntry> entries;
  DirectoryResult r = search(request, &entries);
  if (!r.ok()) return r;
  const DirectoryEntry rootDse = entries.empty() ? DirectoryEntry() : entries.front();
  std::string base = location_.baseDn;
  if (base.empty()) {
    r = namingContextOf(rootDse, &base);
    if (!r.ok()) return r;
  }
  if (location_.domainSid) {
    domainSid_ = location_.domainSid;
  } else {
    r = readDomainSid(*connection_, base, &domainSid_);
    if (!r.ok()) return r;
  }
  baseDn_ = base;
  for (const std::string& oid : rootDse.values("supportedextension")) {
    if (oid == kPasswordModifyOid) passwordModify_ = true;
  }
  subschemaDn_ = rootDse.first("subschemasubentry");
  schema_ = &SchemaMap::of(location_.schema ? *location_.schema : detectSchemaProfile(rootDse));
  return DirectoryResult::success();
}

DirectoryResult DirectoryServer::search(const SearchRequest& request,
                                        std::vector<DirectoryEntry>* out) {
  SearchPage page;
  DirectoryResult r = connection_->search(request, &page);
  *out = std::move(page.entries);
  return r;
}

DirectoryResult DirectoryServer::searchAll(const SearchRequest& request,
                                           const std::function<void(DirectoryEntry&)>& visit) {
  return connection_->searchTogether({Listing{request, visit}}, pageSize_);
}

DirectoryResult DirectoryServer::searchTogether(const std::vector<Listing>& listings) {
  return connection_->searchTogether(listings, pageSize_);
}

DirectoryResult DirectoryServer::checkPassword(const std::string& dn, const std::string& password,
                                               PasswordPolicyState* policy) {
  return connection_->checkPassword(dn, password, policy);
}
