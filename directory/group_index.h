// GroupIndex: who is a member of which group, computed from the group entries themselves.
//
// Memberships are never asked of the server (a server that computes memberOf pays for it with
// every entry it returns): the index is made from groups' member values (DNs in member or
// uniqueMember, names in memberUid) and users' primary groups (gidNumber, or Active Directory's
// primaryGroupID). Nesting is followed through member DNs that name groups; every walk keeps a
// set of groups already reached, so a loop of groups ends. Not safe for concurrent use (walks
// are cached).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "directory/directory_connection.h"
#include "directory/directory_sid.h"
#include "directory/schema_map.h"
#include "framework/security/sid.h"

struct GroupRecord {
  std::string dn;         // as the server wrote it
  std::string canonical;  // canonicalDn(dn)
  std::string name;
  std::optional<QORSID> sid;
  std::optional<uint32_t> gid;
  std::vector<std::string> memberDns;    // canonical
  std::vector<std::string> memberNames;  // memberUid values, as written

  // Member DN `i` as the entry holds it.
  const std::string& memberDnAsWritten(size_t i) const {
    return i < spelledOtherwise.size() && !spelledOtherwise[i].empty() ? spelledOtherwise[i]
                                                                       : memberDns[i];
  }
  void addMemberDn(const std::string& asWritten);

  // The member DNs as written where that is not their canonical form, empty where it is (most
  // directories write them so): an index of a large directory holds each DN once.
  std::vector<std::string> spelledOtherwise;
};

// The record of a group entry; nothing when the entry carries no name or stores a SID outside
// the realm's domains (directory_sid.h), so that such a group is nobody's group and its SID
// never reaches a token.
std::optional<GroupRecord> groupRecordOf(const DirectoryEntry& entry, const SchemaMap& schema,
                                         const DirectorySidRule& sids);
std::optional<GroupRecord> groupRecordOf(const EntryView& entry, const SchemaMap& schema,
                                         const DirectorySidRule& sids);

// What makes a principal a member of a group.
struct MemberKey {
  std::string canonicalDn;
  std::string name;                       // matched against memberUid (users only)
  std::optional<uint32_t> primaryGid;     // a user's gidNumber
  std::optional<QORSID> primaryGroupSid;  // Active Directory: domain SID + primaryGroupID
};

class GroupIndex {
 public:
  void add(GroupRecord group);

  const std::vector<GroupRecord>& groups() const { return groups_; }
  // The group of a canonical DN, or null.
  const GroupRecord* byDn(const std::string& canonical) const;

  // The groups that name the member directly, each once, in index order.
  std::vector<size_t> directGroups(const MemberKey& member) const;
  // The groups reached from `start` by following "is a member of" through nesting, `start`
  // included, each once, in index order.
  std::vector<size_t> closure(const std::vector<size_t>& start) const;

 private:
  const std::vector<size_t>& ancestorsOf(size_t group) const;

  std::vector<GroupRecord> groups_;
  std::unordered_map<std::string, size_t> byDn_;
  std::unordered_map<std::string, std::vector<size_t>> byMemberDn_;
  std::unordered_map<std::string, std::vector<size_t>> byMemberName_;
  std::unordered_map<uint32_t, std::vector<size_t>> byGid_;
  std::map<QORSID, size_t> bySid_;
  // The groups each group reaches, itself included; filled on first walk.
  mutable std::unordered_map<size_t, std::vector<size_t>> ancestors_;
};
