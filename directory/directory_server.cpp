#include "directory/directory_server.h"

#include <utility>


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

}  // namespace

DirectoryServer::DirectoryServer(std::unique_ptr<DirectoryConnection> connection,
                                 DirectoryLocation location, int pageSize)
    : connection_(std::move(connection)), location_(std::move(location)), pageSize_(pageSize) {}

DirectoryResult DirectoryServer::prepare() {
  if (schema_ != nullptr) return DirectoryResult::success();
  SearchRequest request;
  request.base = "";
  request.scope = SearchScope::kBase;
  request.attributes = {"namingContexts", "defaultNamingContext", "supportedCapabilities"};
  std::vector<DirectoryEntry> entries;
  DirectoryResult r = search(request, &entries);
  if (!r.ok()) return r;
  const DirectoryEntry rootDse = entries.empty() ? DirectoryEntry() : entries.front();
  std::string base = location_.baseDn;
  if (base.empty()) {
    r = namingContextOf(rootDse, &base);
    if (!r.ok()) return r;
  }
  baseDn_ = base;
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

DirectoryResult DirectoryServer::checkPassword(const std::string& dn, const std::string& password) {
  return connection_->checkPassword(dn, password);
}
