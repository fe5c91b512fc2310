/*
 * Turns group entries into records and answers membership questions from reverse maps.
 * groupRecordOf() reads an entry into a GroupRecord, and GroupIndex::add() files that record under
 * its DN, members, gid and SID. The maps hold positions in groups_, which stay valid because
 * groups are only appended. directGroups() finds the groups that name a member, and closure()
 * widens such a list through nested groups, using walks that ancestorsOf() caches until the next
 * group is added.
 */
#include "directory/group_index.h"

#include <algorithm>
#include <set>
#include <utility>

#include "directory/distinguished_name.h"
#include "directory/entry_view.h"
#include "directory/principal_name.h"

namespace {

void appendAll(std::vector<size_t>* out, const std::vector<size_t>* found) {
  if (found != nullptr) out->insert(out->end(), found->begin(), found->end());
}

template <class Map, class Key>
const std::vector<size_t>* lookup(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

void sortUnique(std::vector<size_t>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

// One body serves both entry types, which share first() and values(). The DN comes as a parameter
// because it is a field in DirectoryEntry and a method in EntryView.
template <class Entry>
std::optional<GroupRecord> groupRecordOfAny(const Entry& entry, const std::string& dn,
                                            const SchemaMap& schema,
                                            const DirectorySidRule& sids) {
  GroupRecord group;
  group.name = namingValueOf(entry, schema.groupNameAttribute);
  if (group.name.empty()) return std::nullopt;
  DirectorySidRule::Judgement judged = sids.judge(entry, true);
  if (judged.refused) return std::nullopt;
  group.dn = dn;
  group.canonical = canonicalDn(dn);
  group.sid = std::move(judged.sid);
  group.gid = parsePosixId(entry.first("gidnumber"));
  for (const std::string& attribute : schema.memberDnAttributes) {
    for (const auto& member : entry.values(attribute)) group.addMemberDn(std::string(member));
  }
  if (!schema.memberNameAttribute.empty()) {
    const auto& names = entry.values(schema.memberNameAttribute);
    group.memberNames.assign(names.begin(), names.end());
  }
  return group;
}

}  // namespace

std::optional<GroupRecord> groupRecordOf(const DirectoryEntry& entry, const SchemaMap& schema,
                                         const DirectorySidRule& sids) {
  return groupRecordOfAny(entry, entry.dn, schema, sids);
}

std::optional<GroupRecord> groupRecordOf(const EntryView& entry, const SchemaMap& schema,
                                         const DirectorySidRule& sids) {
  return groupRecordOfAny(entry, entry.dn(), schema, sids);
}

// Grows spelledOtherwise only when a spelling differs. If the first two DNs are canonical and the
// third is not, it is resized to 3 with slots 0 and 1 empty. Canonical DNs added later leave it
// shorter than memberDns, which memberDnAsWritten() allows for.
void GroupRecord::addMemberDn(const std::string& asWritten) {
  memberDns.push_back(canonicalDn(asWritten));
  if (memberDns.back() == asWritten) return;
  spelledOtherwise.resize(memberDns.size());
  spelledOtherwise.back() = asWritten;
}

void GroupIndex::add(GroupRecord group) {
  // The same group found twice (two searches that both reach it) stays one group.
  if (byDn_.count(group.canonical) != 0) return;
  // Taken before the push_back, the size is the position the group will get. The maps are filled
  // first because the move below empties the record.
  const size_t index = groups_.size();
  byDn_.emplace(group.canonical, index);
  for (const std::string& dn : group.memberDns) byMemberDn_[dn].push_back(index);
  for (const std::string& name : group.memberNames) byMemberName_[name].push_back(index);
  if (group.gid) byGid_[*group.gid].push_back(index);
  // emplace keeps the first group with a SID; a later one with the same SID is still found by its
  // members and gid.
  if (group.sid) bySid_.emplace(*group.sid, index);
  groups_.push_back(std::move(group));
  // A new group may extend any walk already cached, so all are dropped. References returned by
  // ancestorsOf() end here too.
  ancestors_.clear();
}

const GroupRecord* GroupIndex::byDn(const std::string& canonical) const {
  auto it = byDn_.find(canonical);
  return it == byDn_.end() ? nullptr : &groups_[it->second];
}

std::vector<size_t> GroupIndex::directGroups(const MemberKey& member) const {
  std::vector<size_t> found;
  if (!member.canonicalDn.empty()) appendAll(&found, lookup(byMemberDn_, member.canonicalDn));
  if (!member.name.empty()) appendAll(&found, lookup(byMemberName_, member.name));
  if (member.primaryGid) appendAll(&found, lookup(byGid_, *member.primaryGid));
  if (member.primaryGroupSid) {
    auto it = bySid_.find(*member.primaryGroupSid);
    if (it != bySid_.end()) found.push_back(it->second);
  }
  // A group can match by several keys, or list one member twice, so its index may be here more
  // than once.
  sortUnique(&found);
  return found;
}

// Breadth first over "is a member of", with the set of groups reached so far: a loop of groups
// (a member of b, b member of a) ends once both are reached.
const std::vector<size_t>& GroupIndex::ancestorsOf(size_t group) const {
  auto cached = ancestors_.find(group);
  if (cached != ancestors_.end()) return cached->second;
  std::vector<size_t> reached = {group};
  std::set<size_t> seen = {group};
  // `reached` is both queue and result, so the size is read again each round and an index is used,
  // since push_back may move the elements. With groups 0 and 1 members of each other, a walk from
  // 0 adds 1, finds 0 already seen, and ends with both.
  for (size_t next = 0; next < reached.size(); ++next) {
    const std::vector<size_t>* parents = lookup(byMemberDn_, groups_[reached[next]].canonical);
    if (parents == nullptr) continue;
    for (size_t parent : *parents) {
      if (seen.insert(parent).second) reached.push_back(parent);
    }
  }
  sortUnique(&reached);
  // Adding other keys to an unordered_map does not move its elements, so the reference outlives
  // later walks.
  return ancestors_.emplace(group, std::move(reached)).first->second;
}

std::vector<size_t> GroupIndex::closure(const std::vector<size_t>& start) const {
  std::vector<size_t> all;
  for (size_t group : start) {
    // Positions outside the index are skipped, as ancestorsOf() does not check its argument.
    if (group < groups_.size()) {
      const std::vector<size_t>& ancestors = ancestorsOf(group);
      all.insert(all.end(), ancestors.begin(), ancestors.end());
    }
  }
  sortUnique(&all);
  return all;
}
