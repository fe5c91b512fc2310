// The four queries: users and groups by name, by a pattern on an attribute, or all. Memberships
// are computed here from the group entries, in both directions: memberOf holds every group a
// principal belongs to, nested groups included; memberGroups and memberUsers hold a group's
// direct members. A few principals get their groups by searches that follow member values
// upwards (memberships.cpp); a listing reads every group once, in pages, instead.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "directory/entry_view.h"
#include "directory/principal_builder.h"
#include "directory/principal_name.h"
#include "directory/search_filter.h"
#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/base/string_util.h"
#include "framework/messages/principal_batches.h"

namespace {

// Up to this many principals, their memberships come from searches of their own; beyond it one
// listing of every group costs less.
constexpr size_t kFewPrincipals = 8;
// A group listing reads the groups that name members by DN, and looks up the DNs they name
// that are none of them, up to these many (readGroupListingIndex); past them, the index of
// every group.
constexpr size_t kFewNamingGroups = 64;
constexpr size_t kFewMemberLookups = 64;

bool anyValueMatches(const std::vector<std::string>& values, const std::string& pattern) {
  for (const std::string& value : values) {
    if (fnmatchU(pattern, value, QOR_FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

}  // namespace

// Finds the names of a group's member DNs: groups and users by what the directory holds, with
// as few requests as the principals asked for allow.
class MemberNames {
 public:
  // `allGroups`: every group of the directory, in a listing; null for a few principals.
  // `manyGroups`: the members of many groups are asked for, so the names of users come from
  // one listing of every user rather than a request for each DN.
  MemberNames(DirectoryServer& server, const SchemaMap& schema, const GroupIndex* allGroups,
              bool manyGroups)
      : server_(server), schema_(schema), allGroups_(allGroups), manyGroups_(manyGroups) {}

  // In a listing whose principals go on as their entries arrive, no search may start while the
  // listing's own search runs: the names of users that members name are read before it, when
  // any group of the index names a member that neither the index nor the DN tells.
  DirectoryResult prepare() {
    if (allGroups_ == nullptr || !manyGroups_ || usersRead_) return DirectoryResult::success();
    for (const GroupRecord& group : allGroups_->groups()) {
      for (size_t i = 0; i < group.memberDns.size(); ++i) {
        if (allGroups_->byDn(group.memberDns[i]) == nullptr &&
            !namedByRdn(group.memberDnAsWritten(i), nullptr)) {
          return readUsers();
        }
      }
    }
    return DirectoryResult::success();
  }

  // Adds the members of `group` to the principal. Members whose entry is gone are left out.
  DirectoryResult add(const GroupRecord& group, QORSecurityPrincipal* principal,
                      const std::function<QORAuthName(const std::string&)>& nameOf) {
    for (const std::string& name : group.memberNames) principal->memberUsers.insert(nameOf(name));
    for (size_t i = 0; i < group.memberDns.size(); ++i) {
      const std::string& canonical = group.memberDns[i];
      if (allGroups_ != nullptr) {
        if (const GroupRecord* member = allGroups_->byDn(canonical)) {
          principal->memberGroups.insert(nameOf(member->name));
          continue;
        }
      }
      std::string value;
      if (namedByRdn(group.memberDnAsWritten(i), &value)) {
        principal->memberUsers.insert(nameOf(value));
        continue;
      }
      Known known;
      DirectoryResult r = lookup(canonical, group.memberDnAsWritten(i), &known);
      if (!r.ok()) return r;
      if (known.name.empty()) continue;
      (known.group ? principal->memberGroups : principal->memberUsers).insert(nameOf(known.name));
    }
    return DirectoryResult::success();
  }

 private:
  struct Known {
    std::string name;
    bool group = false;
  };

  // A DN whose RDN is the user name ("uid=jdoe,ou=people,...") names a user without a
  // request, where groups are named by another attribute; the name in *value (when not null).
  bool namedByRdn(const std::string& dn, std::string* value) const {
    std::string attribute, rdnValue;
    if (schema_.userNameAttribute == schema_.groupNameAttribute ||
        !firstRdn(dn, &attribute, &rdnValue) || attribute != schema_.userNameAttribute) {
      return false;
    }
    if (value != nullptr) *value = std::move(rdnValue);
    return true;
  }

  // In a listing every group is known already, so what is left are users: for many groups their
  // names come from one listing of users (names only). For a few groups, each DN is read itself.
  DirectoryResult lookup(const std::string& canonical, const std::string& dn, Known* out) {
    if (allGroups_ != nullptr && manyGroups_) {
      if (!usersRead_) {
        DirectoryResult r = readUsers();
        if (!r.ok()) return r;
      }
      auto found = users_.find(canonical);
      if (found != users_.end()) out->name = found->second;
      return DirectoryResult::success();
    }
    SearchRequest request;
    request.base = dn;
    request.scope = SearchScope::kBase;
    request.attributes = {schema_.userNameAttribute, schema_.groupNameAttribute, "objectClass"};
    std::vector<DirectoryEntry> entries;
    DirectoryResult r = server_.search(request, &entries);
    if (r.status == DirectoryStatus::kNoSuchObject) return DirectoryResult::success();
    if (!r.ok() || entries.empty()) return r;
    out->group = schema_.isGroup(entries.front());
    out->name = namingValueOf(entries.front(),
                              out->group ? schema_.groupNameAttribute : schema_.userNameAttribute);
    return r;
  }

  DirectoryResult readUsers() {
    usersRead_ = true;
    SearchRequest request;
    request.base = server_.baseDn();
    request.filter = schema_.userFilter();
    request.attributes = {schema_.userNameAttribute, "objectClass"};
    return server_.searchAll(request, [&](DirectoryEntry& entry) {
      if (schema_.isNotUser(entry)) return;
      std::string name = namingValueOf(entry, schema_.userNameAttribute);
      if (!name.empty()) users_.emplace(canonicalDn(entry.dn), std::move(name));
    });
  }

  DirectoryServer& server_;
  const SchemaMap& schema_;
  const GroupIndex* allGroups_;
  bool manyGroups_;
  bool usersRead_ = false;
  std::map<std::string, std::string> users_;
};

// The memberships of the principals of a listing, from the index of every group: memberOf
// through nesting, and a group's direct members.
class ListingMemberships {
 public:
  using NameOf = std::function<QORAuthName(const std::string&)>;

  ListingMemberships(DirectoryServer& server, const SchemaMap& schema, const GroupIndex& groups,
                     bool manyGroups, NameOf nameOf)
      : groups_(groups),
        members_(server, schema, &groups, manyGroups),
        nameOf_(std::move(nameOf)) {}

  DirectoryResult prepare() { return members_.prepare(); }

  // `self`: the record of a group principal, null for a user.
  DirectoryResult add(const MemberKey& key, const GroupRecord* self,
                      QORSecurityPrincipal* principal) {
    for (size_t g : groups_.closure(groups_.directGroups(key))) {
      const GroupRecord& reached = groups_.groups()[g];
      if (self == nullptr || reached.canonical != self->canonical) {
        principal->memberOf.insert(nameOf_(reached.name));
      }
    }
    return self != nullptr ? members_.add(*self, principal, nameOf_) : DirectoryResult::success();
  }

 private:
  const GroupIndex& groups_;
  MemberNames members_;
  NameOf nameOf_;
};

int QORAuthMDirectoryLocal::query(QORPrincipalSet* out, bool group, const std::string* byName,
                                  const std::string& attribute, const std::string& pattern,
                                  const QORAttributeList* attributes) {
  if (!QOR_ASSERT(out != nullptr) || !QOR_ASSERT(pool_)) return invalidArgument();
  OperationScope operation(*this);
  DirectoryResult r = prepare();
  if (!r.ok()) return fail(r);

  std::string condition;
  std::string matched;
  if (byName != nullptr) {
    condition =
        equalityFilter(group ? schema().groupNameAttribute : schema().userNameAttribute, *byName);
  } else if (!attribute.empty()) {
    matched = schema().directoryAttribute(attribute, group);
    if (!isAttributeName(matched) || isSecretAttribute(matched)) {
      setErrorMessage("Directory realm '%s': %s is not an attribute that can be matched",
                      realmName_.c_str(), attribute.c_str());
      return qor_result::kFailed;
    }
    if (pattern.empty()) return qor_result::kOk;  // no value is empty: nothing matches
    condition = patternFilter(matched, pattern);
  }

  const AttributeSelection selection(attributes);
  SearchRequest request;
  request.base = server_->baseDn();
  request.filter = principalFilter(group, condition);
  request.attributes = schema().principalAttributes(group);
  for (const std::string& a : selection.directoryAttributes()) request.attributes.push_back(a);
  if (!matched.empty()) request.attributes.push_back(matched);
  request.allAttributes = selection.all();
  if (byName == nullptr && attribute.empty()) return listAll(out, group, request, selection);

  std::vector<Found> found;
  r = server_->searchAll(request, [&](DirectoryEntry& entry) {
    if (!group && schema().isNotUser(entry)) return;
    Found f{std::move(entry), group};
    const std::string name = nameOfEntry(f);
    if (name.empty()) return;
    // A second value of the naming attribute is no name of the entry.
    if (byName != nullptr && !sameName(name, *byName)) return;
    // The filter is as wide as LDAP can say the pattern; the pattern itself decides.
    if (!matched.empty() && !anyValueMatches(f.entry.values(matched), pattern)) return;
    if (!admitted(f)) return;
    found.push_back(std::move(f));
  });
  if (!r.ok()) return fail(r);
  if (byName != nullptr && found.empty()) {
    setErrorMessage("Cannot find principal %s.", byName->c_str());
    return qor_result::kNotFound;
  }
  return found.size() <= kFewPrincipals ? convertFew(out, found, selection)
                                        : convertMany(out, found, selection);
}

int QORAuthMDirectoryLocal::convertFew(QORPrincipalSet* out, const std::vector<Found>& found,
                                       const AttributeSelection& selection) {
  MemberNames members(*server_, schema(), nullptr, false);
  auto name = [this](const std::string& text) { return nameOf(text); };
  for (const Found& f : found) {
    auto principal = principalOf(f.entry, f.group, nameOf(nameOfEntry(f)), sidOf(f), selection);
    GroupIndex reached;
    DirectoryResult r = groupsOf(f, &reached);
    if (r.ok() && f.group) {
      if (std::optional<GroupRecord> self = groupRecordOf(f.entry, schema(), *sids_)) {
        r = members.add(*self, principal.get(), name);
      }
    }
    if (!r.ok()) return fail(r);
    for (const GroupRecord& g : reached.groups()) principal->memberOf.insert(nameOf(g.name));
    if (const int stopped = qorListPrincipal(out, std::move(principal))) return stopped;
  }
  return qor_result::kOk;
}

SearchRequest QORAuthMDirectoryLocal::allGroupsRequest() const {
  SearchRequest request;
  request.base = server_->baseDn();
  request.filter = schema().groupFilter();
  request.attributes = schema().principalAttributes(true);
  return request;
}

DirectoryResult QORAuthMDirectoryLocal::readGroupIndex(GroupIndex* out) {
  return server_->listEntries(allGroupsRequest(), [&](const EntryView& entry) {
    if (std::optional<GroupRecord> g = groupRecordOf(entry, schema(), *sids_))
      out->add(std::move(*g));
  });
}

// A group is a member of another only by DN, so the groups that name members by DN are all a
// group listing needs to follow nesting; and to tell which of the DNs they name are groups,
// those DNs that are none of them (groups without member DNs, or users) are looked up. Where
// such groups or DNs are many (RFC 2307bis, Active Directory), the index of every group costs
// less than asking.
DirectoryResult QORAuthMDirectoryLocal::readGroupListingIndex(GroupIndex* out) {
  if (schema().memberDnAttributes.empty()) return DirectoryResult::success();
  std::vector<std::string> present;
  for (const std::string& a : schema().memberDnAttributes) present.push_back("(" + a + "=*)");
  SearchRequest naming = allGroupsRequest();
  naming.filter = allOf({naming.filter, anyOf(present)});
  naming.sizeLimit = static_cast<int>(kFewNamingGroups) + 1;
  std::vector<DirectoryEntry> entries;
  DirectoryResult r = server_->search(naming, &entries);
  // The server's own limit (an administrative one) says there are many as well.
  if (r.status == DirectoryStatus::kSizeLimitExceeded || entries.size() > kFewNamingGroups) {
    return readGroupIndex(out);
  }
  if (!r.ok()) return r;
  for (const DirectoryEntry& entry : entries) {
    if (std::optional<GroupRecord> g = groupRecordOf(entry, schema(), *sids_)) out->add(*g);
  }
  std::map<std::string, std::string> named;  // canonical -> as written
  for (const GroupRecord& g : out->groups()) {
    for (size_t i = 0; i < g.memberDns.size(); ++i) {
      // The empty DN names no principal (a groupOfNames without members holds it).
      if (!g.memberDns[i].empty() && out->byDn(g.memberDns[i]) == nullptr) {
        named.emplace(g.memberDns[i], g.memberDnAsWritten(i));
      }
    }
  }
  if (named.size() > kFewMemberLookups) return readGroupIndex(out);
  SearchRequest one;
  one.scope = SearchScope::kBase;
  one.filter = schema().groupFilter();
  one.attributes = schema().groupAttributesWithoutMembers();
  for (const auto& member : named) {
    one.base = member.second;
    std::vector<DirectoryEntry> found;
    r = server_->search(one, &found);
    // A DN the server cannot find or take for a base (a member value that is no DN) names no
    // group; only a directory that cannot answer ends the listing.
    if (r.unavailable()) return r;
    if (!r.ok()) continue;
    for (const DirectoryEntry& entry : found) {
      if (std::optional<GroupRecord> g = groupRecordOf(entry, schema(), *sids_)) out->add(*g);
    }
  }
  return DirectoryResult::success();
}

int QORAuthMDirectoryLocal::convertMany(QORPrincipalSet* out, const std::vector<Found>& found,
                                        const AttributeSelection& selection) {
  GroupIndex groups;
  DirectoryResult r = readGroupIndex(&groups);
  if (!r.ok()) return fail(r);

  ListingMemberships memberships(*server_, schema(), groups, true,
                                 [this](const std::string& text) { return nameOf(text); });
  for (const Found& f : found) {
    auto principal = principalOf(f.entry, f.group, nameOf(nameOfEntry(f)), sidOf(f), selection);
    const MemberKey key = memberKeyOf(f);
    r = memberships.add(key, f.group ? groups.byDn(key.canonicalDn) : nullptr, principal.get());
    if (!r.ok()) return fail(r);
    if (const int stopped = qorListPrincipal(out, std::move(principal))) return stopped;
  }
  return qor_result::kOk;
}

// Every user or every group. Memberships need the groups, so their index (names and members
// only) is read first: of every group for users, of those that nesting needs for groups
// (readGroupListingIndex), since a group's own members are in its entry. Then each principal
// goes on as its entry arrives, with its memberships from the index (principal_batches.h):
// the listing holds the index and the principals not handed on yet, never the whole answer.
int QORAuthMDirectoryLocal::listAll(QORPrincipalSet* out, bool group, const SearchRequest& request,
                                    const AttributeSelection& selection) {
  GroupIndex groups;
  DirectoryResult r = group ? readGroupListingIndex(&groups) : readGroupIndex(&groups);
  if (!r.ok()) return fail(r);
  ListingMemberships memberships(*server_, schema(), groups, true,
                                 [this](const std::string& text) { return nameOf(text); });
  if (group) {
    r = memberships.prepare();
    if (!r.ok()) return fail(r);
  }
  const std::string& nameAttribute =
      group ? schema().groupNameAttribute : schema().userNameAttribute;
  int stopped = qor_result::kOk;
  DirectoryResult failed = DirectoryResult::success();
  // A sink that refused (its reader has gone) or a membership that failed ends the search.
  const auto ended = [&] { return stopped != qor_result::kOk || !failed.ok(); };
  r = server_->listEntries(request, [&](const EntryView& entry) {
    if (ended()) return;
    if (!group && schema().isNotUser(entry)) return;
    const std::string principalName = namingValueOf(entry, nameAttribute);
    std::optional<QORSID> sid;
    if (principalName.empty() || !admitted(entry.dn(), sids_->judge(entry, group), &sid)) return;
    std::optional<GroupRecord> self;
    if (group) {
      self = groupRecordOf(entry, schema(), *sids_);
      // Only a group that names members by DN is in the index, as it was read: one that does
      // now came to since, and the DNs it names may be groups the index does not know.
      if (self && !self->memberDns.empty() && groups.byDn(self->canonical) == nullptr) {
        failed = DirectoryResult::failure(
            DirectoryStatus::kFailed,
            "the group " + entry.dn() +
                " came to name members by DN while the groups were listed; list them again");
        return;
      }
    }
    auto principal = principalOf(entry, group, nameOf(principalName), sid, selection);
    failed = memberships.add(memberKeyOf(entry, group, sid, principalName),
                             self ? &*self : nullptr, principal.get());
    if (failed.ok()) stopped = qorListPrincipal(out, std::move(principal));
  }, ended);
  if (stopped != qor_result::kOk) return stopped;
  if (!failed.ok()) return fail(failed);
  if (!r.ok()) return fail(r);
  return qor_result::kOk;
}

int QORAuthMDirectoryLocal::getUser(QORPrincipalSet* out, const std::string& attribute,
                                    const std::string& pattern, const QORGUID& /*realmId*/,
                                    const QORAttributeList* attributes) {
  return query(out, false, nullptr, attribute, pattern, attributes);
}

int QORAuthMDirectoryLocal::getGroup(QORPrincipalSet* out, const std::string& attribute,
                                     const std::string& pattern, const QORGUID& /*realmId*/,
                                     const QORAttributeList* attributes) {
  return query(out, true, nullptr, attribute, pattern, attributes);
}

// An empty name asks for every principal, as it does of the system realm.
int QORAuthMDirectoryLocal::getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
                                    const QORAuthName& name) {
  const std::string& text = name.name.get();
  if (text.find('\0') != std::string::npos) {
    setErrorMessage("Cannot find principal %s.", text.c_str());
    return qor_result::kNotFound;
  }
  return query(out, false, text.empty() ? nullptr : &text, std::string(), std::string(),
               attributes);
}

int QORAuthMDirectoryLocal::getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
                                     const QORAuthName& name) {
  const std::string& text = name.name.get();
  if (text.find('\0') != std::string::npos) {
    setErrorMessage("Cannot find principal %s.", text.c_str());
    return qor_result::kNotFound;
  }
  return query(out, true, text.empty() ? nullptr : &text, std::string(), std::string(), attributes);
}
