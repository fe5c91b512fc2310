// Memberships computed from group entries: direct ones by DN, by memberUid name and by primary
// group, nested ones through member DNs, and loops of groups that end.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "directory/group_index.h"
#include "tests/directory/fake_directory.h"

namespace {

using fake_directory::entry;

// Each test fills one fresh index through group(), which turns an in-memory entry into a record
// with groupRecordOf and adds it. A MemberKey then goes to directGroups, whose positions in
// groups() can be fed to closure to climb the nesting. Results are compared as sets of group
// names, so neither the order of the answer nor a position returned twice affects a test.
class GroupIndexTest : public ::testing::Test {
 protected:
  void group(const std::string& name, const std::vector<std::string>& members,
             const std::vector<std::string>& memberUids = {}, const std::string& gid = "") {
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes = {
        {"cn", {name}}, {"objectClass", {"groupOfNames"}}, {"member", members}};
    // Left out when empty, so a group without these has no such attribute at all, whereas member
    // is passed even with an empty list.
    if (!memberUids.empty()) attributes.push_back({"memberUid", memberUids});
    if (!gid.empty()) attributes.push_back({"gidNumber", {gid}});
    auto record =
        groupRecordOf(entry("cn=" + name + ",ou=groups,dc=x", attributes), schema_, sids_);
    // A failed assertion here leaves only this helper; the calling test runs on without the group.
    ASSERT_TRUE(record);
    index_.add(*record);
  }
  std::set<std::string> names(const std::vector<size_t>& groups) const {
    std::set<std::string> result;
    for (size_t g : groups) result.insert(index_.groups()[g].name);
    return result;
  }
  static std::string dn(const std::string& name) { return "cn=" + name + ",ou=groups,dc=x"; }

  const SchemaMap& schema_ = SchemaMap::of(SchemaProfile::kRfc2307AndBis);
  DirectorySidRule sids_{QORGUID(1, 2)};
  GroupIndex index_;
};

TEST_F(GroupIndexTest, DirectMembershipsByDnNameAndPrimaryGroup) {
  group("bydn", {"UID=jdoe, OU=People,DC=x"});
  group("byname", {}, {"jdoe"});
  group("primary", {}, {}, "500");
  // Neither value may match: the DN names someone else, and JDOE differs from jdoe in case.
  group("other", {"uid=someone,ou=people,dc=x"}, {"JDOE"});  // memberUid matches exactly
  MemberKey jdoe;
  jdoe.canonicalDn = "uid=jdoe,ou=people,dc=x";
  jdoe.name = "jdoe";
  jdoe.primaryGid = 500;
  EXPECT_EQ((std::set<std::string>{"bydn", "byname", "primary"}), names(index_.directGroups(jdoe)));
}

TEST_F(GroupIndexTest, NestingIsFollowedAndLoopsEnd) {
  group("nest1", {dn("nest2")});
  group("nest2", {dn("nest3")});
  group("nest3", {"uid=jdoe,ou=people,dc=x"});
  group("loop1", {dn("loop2")});
  group("loop2", {dn("loop1"), "uid=jdoe,ou=people,dc=x"});
  group("self", {dn("self"), "uid=jdoe,ou=people,dc=x"});
  MemberKey jdoe;
  // Only the DN is set, so these groups can be found through member values alone.
  jdoe.canonicalDn = "uid=jdoe,ou=people,dc=x";
  const std::vector<size_t> direct = index_.directGroups(jdoe);
  EXPECT_EQ((std::set<std::string>{"nest3", "loop2", "self"}), names(direct));
  // The closure keeps its starting groups: nest3 leads to nest2, then nest1; loop2 leads to loop1,
  // whose own container loop2 is already in the set.
  EXPECT_EQ((std::set<std::string>{"nest1", "nest2", "nest3", "loop1", "loop2", "self"}),
            names(index_.closure(direct)));

  // A group's DN serves as the key here: loop2 lists loop1 directly, and loop1 lists loop2, so
  // loop1 ends up in its own closure.
  MemberKey loop1;
  loop1.canonicalDn = dn("loop1");
  EXPECT_EQ((std::set<std::string>{"loop1", "loop2"}),
            names(index_.closure(index_.directGroups(loop1))));
}

// Names come from member DNs as written (uid=JDoe names JDoe), matches from their canonical
// form; the index keeps the spelling only of those that differ, each at its own place.
TEST_F(GroupIndexTest, MemberDnsKeepTheirSpelling) {
  // Respelled DNs stand at 1 and 3 between canonical ones, so a spelling kept at the wrong place
  // would show.
  const std::vector<std::string> written = {"uid=a,dc=x", "UID=JDoe, OU=People,DC=x",
                                            "uid=b,dc=x", "CN=Ops,dc=x", "uid=c,dc=x"};
  group("spelled", written);
  const GroupRecord& record = index_.groups().front();
  ASSERT_EQ(written.size(), record.memberDns.size());
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], record.memberDnAsWritten(i));
  EXPECT_EQ("uid=jdoe,ou=people,dc=x", record.memberDns[1]);
  EXPECT_EQ("cn=ops,dc=x", record.memberDns[3]);
}

TEST_F(GroupIndexTest, AGroupFoundTwiceIsOneGroup) {
  // Same DN with different members: the DN decides identity, and only the count is checked.
  group("twice", {"uid=a,dc=x"});
  group("twice", {"uid=b,dc=x"});
  EXPECT_EQ(1u, index_.groups().size());
}

}  // namespace
