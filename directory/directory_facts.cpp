/*
 * Finds out where a directory is to be searched, which schema and domain it has, and what it
 * offers, from at most two base-scope searches. readDirectoryFacts reads the root DSE first,
 * because the naming context taken from it can be the base of the second search, the one for the
 * domain's SID. A domain SID given in the location saves that second search. A failure that ends
 * the reading leaves *out as it was.
 */
#include "directory/directory_facts.h"

#include <utility>
#include <vector>

#include "directory/directory_sid.h"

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
  // A naming context may have no entry of its own, which only leaves the domain unknown. Other
  // failures go back to the caller, so that a dropped connection is not taken for a directory
  // without a SID.
  if (r.status == DirectoryStatus::kNoSuchObject) return DirectoryResult::success();
  if (!r.ok()) return r;
  if (page.entries.empty()) return r;
  const std::string& bytes = page.entries.front().first("objectsid");
  QORSID sid;
  // A value that does not parse, or a SID that is not an account domain's, is passed over: the
  // result is still kOk, with *out empty.
  if (!bytes.empty() && sid.fromBinary(bytes.data(), bytes.size()) == 0 &&
      isAccountDomainSid(sid)) {
    *out = sid;
  }
  return r;
}

const char kPasswordModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";

}  // namespace

DirectoryResult readDirectoryFacts(DirectoryConnection& connection,
                                   const DirectoryLocation& location, DirectoryFacts* out) {
  SearchRequest request;
  request.base = "";
  request.scope = SearchScope::kBase;
  // Named one by one because servers return operational attributes such as these only when asked
  // for them.
  request.attributes = {"namingContexts", "defaultNamingContext", "supportedCapabilities",
                        "supportedExtension", "subschemaSubentry"};
  SearchPage page;
  DirectoryResult r = connection.search(request, &page);
  if (!r.ok()) return r;
  // An answer without an entry is read as an empty root DSE: with a base DN in the location the
  // reading goes on, without one namingContextOf fails.
  const DirectoryEntry rootDse = page.entries.empty() ? DirectoryEntry() : page.entries.front();
  DirectoryFacts facts;
  facts.baseDn = location.baseDn;
  if (facts.baseDn.empty()) {
    r = namingContextOf(rootDse, &facts.baseDn);
    if (!r.ok()) return r;
  }
  if (location.domainSid) {
    facts.domainSid = location.domainSid;
  } else {
    r = readDomainSid(connection, facts.baseDn, &facts.domainSid);
    if (!r.ok()) return r;
  }
  for (const std::string& oid : rootDse.values("supportedextension")) {
    if (oid == kPasswordModifyOid) facts.passwordModify = true;
  }
  facts.subschemaDn = rootDse.first("subschemasubentry");
  facts.profile = location.schema ? *location.schema : detectSchemaProfile(rootDse);
  *out = std::move(facts);
  return DirectoryResult::success();
}
