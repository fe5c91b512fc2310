// Memberships of one principal, found by searches that follow member values upwards, one level
// at a time: first the groups that name the principal (by DN, by memberUid name, as primary
// group), then the groups that name those, until a level finds no group not reached before.
// The set of groups reached ends a loop of groups, so nesting is followed to its end however
// deep it goes; only a directory that keeps answering new groups past any real one's size is
// refused, with an error rather than part of the groups.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "directory/entry_view.h"
#include "directory/principal_name.h"
#include "directory/search_filter.h"

namespace {

// Conditions asked in one search; more go in further searches of the same level.
constexpr size_t kConditionsPerSearch = 50;
// Groups one principal may reach. Far above what any directory gives one member (a token of
// Windows holds 1,024 groups at most); past it the server is taken to make groups up as it is
// asked, and the walk would not end.
constexpr size_t kMaxGroupsReached = 100000;

// The primary group of an Active Directory user: the user's own domain and primaryGroupID.
std::optional<QORSID> primaryGroupSid(const std::optional<QORSID>& userSid,
                                      std::string_view rid) {
  const std::optional<uint32_t> value = parsePosixId(rid);
  if (!userSid || !value || userSid->subAuthorities().empty()) return std::nullopt;
  std::vector<uint32_t> sub = userSid->subAuthorities();
  sub.back() = *value;
  return QORSID(userSid->authority(), std::move(sub));
}

void append(std::vector<std::string>* to, std::vector<std::string> more) {
  to->insert(to->end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

MemberKey QORAuthMDirectoryLocal::memberKeyOf(const Found& principal) const {
  EntryView entry;
  entry.assign(principal.entry);
  return memberKeyOf(entry, principal.group,
                     principal.group || !schema().primaryGroupByRid ? std::nullopt
                                                                    : sidOf(principal),
                     principal.group ? std::string() : nameOfEntry(principal));
}

MemberKey QORAuthMDirectoryLocal::memberKeyOf(const EntryView& entry, bool group,
                                              const std::optional<QORSID>& sid,
                                              const std::string& name) const {
  MemberKey key;
  key.canonicalDn = canonicalDn(entry.dn());
  if (group) return key;
  key.name = name;
  key.primaryGid = parsePosixId(entry.first("gidnumber"));
  if (schema().primaryGroupByRid) {
    key.primaryGroupSid = primaryGroupSid(sid, entry.first("primarygroupid"));
  }
  return key;
}

// The first level: every way a group may name this principal.
std::vector<std::string> QORAuthMDirectoryLocal::directGroupConditions(const Found& principal,
                                                                       const MemberKey& key) const {
  std::vector<std::string> conditions = schema().memberConditions(principal.entry.dn, key.name);
  if (key.primaryGid)
    conditions.push_back(equalityFilter("gidNumber", std::to_string(*key.primaryGid)));
  if (key.primaryGroupSid)
    conditions.push_back(equalityFilter("objectSid", key.primaryGroupSid->toBinary()));
  return conditions;
}

// One level: the groups that meet any of the conditions, in as few searches as the conditions
// allow. Groups reached before, and the principal itself (a group in a loop), are left out.
DirectoryResult QORAuthMDirectoryLocal::groupsNaming(const std::vector<std::string>& conditions,
                                                     const std::string& self, GroupIndex* reached,
                                                     std::vector<std::string>* newDns) {
  SearchRequest request;
  request.base = server_->baseDn();
  request.attributes = schema().groupAttributesWithoutMembers();
  for (size_t first = 0; first < conditions.size(); first += kConditionsPerSearch) {
    const size_t end = std::min(conditions.size(), first + kConditionsPerSearch);
    request.filter = principalFilter(
        true,
        anyOf(std::vector<std::string>(conditions.begin() + first, conditions.begin() + end)));
    DirectoryResult r = server_->searchAll(request, [&](DirectoryEntry& entry) {
      std::optional<GroupRecord> group = groupRecordOf(entry, schema(), *sids_);
      if (!group || group->canonical == self || reached->byDn(group->canonical)) return;
      newDns->push_back(group->dn);
      reached->add(std::move(*group));
    });
    if (!r.ok()) return r;
  }
  return DirectoryResult::success();
}

DirectoryResult QORAuthMDirectoryLocal::groupsOf(const Found& principal, GroupIndex* reached) {
  const MemberKey key = memberKeyOf(principal);
  std::vector<std::string> conditions = directGroupConditions(principal, key);
  while (!conditions.empty()) {
    std::vector<std::string> newDns;
    DirectoryResult r = groupsNaming(conditions, key.canonicalDn, reached, &newDns);
    if (!r.ok()) return r;
    if (reached->groups().size() > kMaxGroupsReached) {
      return DirectoryResult::failure(
          DirectoryStatus::kFailed,
          "the groups of " + principal.entry.dn + " reach past " +
              std::to_string(kMaxGroupsReached) +
              " groups; the directory is taken to nest without end and no groups are answered");
    }
    conditions.clear();
    for (const std::string& dn : newDns) append(&conditions, schema().memberConditions(dn, ""));
  }
  return DirectoryResult::success();
}
