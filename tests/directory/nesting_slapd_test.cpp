// Nesting of groups through qorauth against a real slapd, in each schema profile: a chain of 200
// nested groups is followed to its end by the searches of one principal (users NAME, groups
// NAME, authenticate, token) as by a listing, and a group in a loop is never its own member.
#include "tests/directory/qorauth_directory.h"

#include <map>
#include <set>

namespace {

using namespace qorauth_directory;
using qor_test::DirectorySchema;
using qor_test::LdifGenerator;
using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Deeper than any cap on rounds of searches would reasonably be.
constexpr int kChain = 200;

std::set<std::string> nameSet(const json& list) {
  const std::vector<std::string> all = names(list);
  return std::set<std::string>(all.begin(), all.end());
}

class NestingTest : public DirectoryTest, public ::testing::WithParamInterface<DirectorySchema> {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    qor_test::LdifOptions data;
    data.schema = GetParam();
    data.users = 20;
    data.groups = 5;
    data.nestDepth = kChain;
    startDirectory(data);
    realm_ = addRealmForSlapd();
  }

  // A principal's memberOf, by its own searches and from the listing of its kind.
  std::set<std::string> memberOf(const char* kind, const std::string& name) {
    const Outcome one = runJson({kind, name, "--realm", realm_});
    EXPECT_EQ(0, one.status) << one.err;
    return nameSet(principal(one.reply, name)["memberOf"]);
  }
  std::set<std::string> listedMemberOf(const char* kind, const std::string& name) {
    auto& listing = listings_[kind];
    if (listing.is_null()) {
      const Outcome all = runJson({kind, "--realm", realm_, "--attrs", "objectSid"});
      EXPECT_EQ(0, all.status) << all.err;
      listing = all.reply;
    }
    return nameSet(principal(listing, name)["memberOf"]);
  }

  // The SIDs of the groups named, as the group listing shows them (groups without one left out).
  std::set<std::string> sidsOf(const std::set<std::string>& groups) {
    listedMemberOf("groups", LdifGenerator::loopGroupName(1));  // reads the listing once
    std::set<std::string> sids;
    for (const std::string& g : groups) {
      const json sid = principal(listings_["groups"], g)["attributes"]["objectSid"];
      if (sid.is_array() && !sid.empty()) sids.insert(sid[0].get<std::string>());
    }
    return sids;
  }

  std::string realm_;
  std::map<std::string, json> listings_;
};

TEST_P(NestingTest, AUserGetsEveryGroupOfALongChainAsTheListingDoes) {
  const std::string user = LdifGenerator::userName(0);
  const std::set<std::string> listed = listedMemberOf("users", user);
  std::set<std::string> expected;
  for (const int j : data_->groupsOfUser(0)) expected.insert(LdifGenerator::groupName(j));
  for (int k = 1; k <= kChain; ++k) expected.insert(LdifGenerator::nestedGroupName(k));
  EXPECT_EQ(expected, listed);
  EXPECT_EQ(listed, memberOf("users", user));

  const Outcome login = runJson({"authenticate", user, "--realm", realm_, "--password-stdin"},
                                data_->password(0) + "\n");
  ASSERT_EQ(0, login.status) << login.err;
  const json& token = login.reply["answer"]["token"];
  std::set<std::string> sids = sidsOf(listed);
  if (GetParam() == DirectorySchema::kAd) sids.insert(data_->options().domainSid + "-513");
  EXPECT_EQ(sids, token["groupSids"].get<std::set<std::string>>());
  // rfc2307's chain is groupOfNames without gidNumber: groups without SID, in no token.
  if (GetParam() != DirectorySchema::kRfc2307) {
    EXPECT_LT(static_cast<size_t>(kChain), sids.size());
  }

  const Outcome agent = runJson({"token", token["userSid"].get<std::string>()});
  ASSERT_EQ(0, agent.status) << agent.err;
  EXPECT_EQ(token["groupSids"], agent.reply["answer"]["token"]["groupSids"]);
}

TEST_P(NestingTest, AGroupIsNeverItsOwnMemberAsTheListingHasIt) {
  const std::string loop1 = LdifGenerator::loopGroupName(1);
  const std::string loop2 = LdifGenerator::loopGroupName(2);
  EXPECT_THAT(memberOf("groups", loop1), UnorderedElementsAre(loop2));
  EXPECT_THAT(memberOf("groups", loop2), UnorderedElementsAre(loop1));
  EXPECT_THAT(listedMemberOf("groups", loop1), UnorderedElementsAre(loop2));

  // The end of the chain is in every group above it, and in itself nowhere.
  const std::string last = LdifGenerator::nestedGroupName(kChain);
  const std::set<std::string> ofLast = memberOf("groups", last);
  EXPECT_EQ(static_cast<size_t>(kChain - 1), ofLast.size());
  EXPECT_THAT(ofLast, Not(Contains(last)));
  EXPECT_EQ(listedMemberOf("groups", last), ofLast);
}

INSTANTIATE_TEST_SUITE_P(Schemas, NestingTest,
                         ::testing::Values(DirectorySchema::kRfc2307, DirectorySchema::kRfc2307bis,
                                           DirectorySchema::kAd),
                         [](const ::testing::TestParamInfo<DirectorySchema>& info) {
                           return std::string(qor_test::schemaName(info.param));
                         });

}  // namespace
