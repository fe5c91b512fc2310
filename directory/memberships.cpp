// Memberships of one principal, found by searches that follow member values upwards: first the
// groups that name the principal (by DN, by memberUid name, as primary group), then the groups
// that name those, until a round finds no group not reached before. A loop of groups ends there.

#include <algorithm>
#include <string>
#include <vector>

#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "directory/search_filter.h"

namespace {

// Conditions asked in one search; more go in further searches of the same round.
constexpr size_t kConditionsPerSearch = 50;
// Rounds after which nesting is taken to go on without end (a directory this deep is broken).
constexpr int kMaxNestingDepth = 64;

// The primary group of an Active Directory user: the user's own domain and primaryGroupID.
std::optional<QORSID> primaryGroupSid(const std::optional<QORSID>& userSid,
                                      const std::string& rid) {
  const std::optional<uint32_t> value = parsePosixId(rid);
  if (!userSid || !value || userSid->subAuthorities().empty()) return std::nullopt;
  std::vector<uint32_t> sub = userSid->subAuthorities();
  sub.back() = *value;
  return QORSID(userSid->authority(), std::move(sub));
}

}  // namespace

MemberKey QORAuthMDirectoryLocal::memberKeyOf(const Found& principal) const {
  MemberKey key;
  key.canonicalDn = canonicalDn(principal.entry.dn);
  if (principal.group) return key;
  key.name = nameOfEntry(principal);
  key.primaryGid = parsePosixId(principal.entry.first("gidnumber"));
  if (schema().primaryGroupByRid) {
    key.primaryGroupSid =
        primaryGroupSid(sidOf(principal), principal.entry.first("primarygroupid"));
  }
  return key;
}

DirectoryResult QORAuthMDirectoryLocal::groupsOf(const Found& principal, GroupIndex* reached) {
  const MemberKey key = memberKeyOf(principal);
  // The first round: every way a group may name this principal.
  std::vector<std::string> conditions;
  for (const std::string& attribute : schema().memberDnAttributes) {
    conditions.push_back(equalityFilter(attribute, principal.entry.dn));
  }
  if (!principal.group && !schema().memberNameAttribute.empty() && !key.name.empty()) {
    conditions.push_back(equalityFilter(schema().memberNameAttribute, key.name));
  }
  if (key.primaryGid)
    conditions.push_back(equalityFilter("gidNumber", std::to_string(*key.primaryGid)));
  if (key.primaryGroupSid)
    conditions.push_back(equalityFilter("objectSid", key.primaryGroupSid->toBinary()));

  SearchRequest request;
  request.base = server_->baseDn();
  request.attributes = schema().principalAttributes(true);
  for (int depth = 0; !conditions.empty() && depth < kMaxNestingDepth; ++depth) {
    std::vector<std::string> newDns;
    for (size_t first = 0; first < conditions.size(); first += kConditionsPerSearch) {
      const size_t end = std::min(conditions.size(), first + kConditionsPerSearch);
      request.filter = principalFilter(
          true,
          anyOf(std::vector<std::string>(conditions.begin() + first, conditions.begin() + end)));
      DirectoryResult r = server_->searchAll(request, [&](DirectoryEntry& entry) {
        std::optional<GroupRecord> group = groupRecordOf(entry, schema(), *sids_);
        if (!group || group->canonical == key.canonicalDn || reached->byDn(group->canonical))
          return;
        newDns.push_back(group->dn);
        reached->add(std::move(*group));
      });
      if (!r.ok()) return r;
    }
    conditions.clear();
    for (const std::string& dn : newDns) {
      for (const std::string& attribute : schema().memberDnAttributes) {
        conditions.push_back(equalityFilter(attribute, dn));
      }
    }
  }
  return DirectoryResult::success();
}
