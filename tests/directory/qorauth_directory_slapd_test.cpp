// A directory realm end to end: qorauth with the directory plug-in against a real slapd, in each
// schema profile the back end reads (RFC 2307, RFC 2307bis, Active Directory): realms add,
// authenticate, sid, name, token, users and groups with memberships and attributes.
#include "tests/directory/qorauth_directory.h"

#include <set>

namespace {

using namespace qorauth_directory;
using qor_test::AwkwardNames;
using qor_test::DirectorySchema;
using qor_test::LdifGenerator;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// The tests index users up to 5 and match the groups 1 and 3 by pattern, so smaller counts than
// these uses need would break them; kUsers also enters the size expected of the full listing.
constexpr int kUsers = 20;
constexpr int kGroups = 5;

// Each test runs once per schema, with a fixture object, slapd and configuration folder of its
// own, so no realm or cached domain passes from one test to the next.
class QorauthDirectoryTest : public DirectoryTest,
                             public ::testing::WithParamInterface<DirectorySchema> {
 protected:
  // The order matters: the base class makes the configuration path and environment that run()
  // uses, and the realm is added with the URL and reader login of a slapd that must already be
  // started.
  void SetUp() override {
    DirectoryTest::SetUp();
    qor_test::LdifOptions data;
    data.schema = GetParam();
    data.users = kUsers;
    data.groups = kGroups;
    data.adPosix = false;
    startDirectory(data);
    realm_ = addRealmForSlapd();
  }

  bool ad() const { return GetParam() == DirectorySchema::kAd; }
  // rfc2307 keeps plain groups in memberUid and can nest only groupOfNames, which carry no POSIX
  // id there: they are groups without SID.
  bool nestedGroupsHaveSids() const { return GetParam() != DirectorySchema::kRfc2307; }

  // The SID the back end gives user i: the directory's objectSid (ad), else the realm's own
  // domain with RID 1000 + 2 * uidNumber.
  std::string userSid(int i) {
    if (ad()) return data_->userSid(i);
    return domain() + "-" + std::to_string(1000 + 2 * LdifGenerator::uidNumber(i));
  }
  // Group RIDs are odd where user RIDs are even, so a user and a group with the same number never
  // share a SID: number 1000 gives 3000 for the user and 3001 for the group.
  std::string groupSid(int j) {
    if (ad()) return data_->groupSid(j);
    return domain() + "-" + std::to_string(1001 + 2 * LdifGenerator::gidNumber(j));
  }
  // The realm's own domain, read from a SID the back end made (rfc2307 profiles).
  std::string domain() {
    // Asked once per test, then kept. Cutting at the last "-" drops the RID of user 0, so in the
    // RFC 2307 profiles the SID checks cover the RID and that the domain stays the same, while the
    // domain itself is qorauth's own answer. After a failed call with no output it stays empty and
    // the next call asks again.
    if (domain_.empty()) {
      const Outcome r = run({"sid", LdifGenerator::userName(0), "--realm", realm_});
      EXPECT_EQ(0, r.status) << r.err;
      domain_ = r.out.substr(0, r.out.rfind('-'));
    }
    return domain_;
  }

  // The password goes in on standard input. The exit status comes back through the pointer because
  // the JSON reply is the return value; run() makes it -2 on a timeout.
  json authenticate(const std::string& user, const std::string& password, int* status) {
    const Outcome r =
        runJson({"authenticate", user, "--realm", realm_, "--password-stdin"}, password + "\n");
    *status = r.status;
    return r.reply;
  }

  std::string realm_;
  std::string domain_;
};

TEST_P(QorauthDirectoryTest, TheRealmIsServedByThePlugin) {
  Outcome r = run({"plugins"});
  EXPECT_EQ(0, r.status);
  // The plain output pads each label to 14 columns, so these expectations depend on the exact
  // number of spaces.
  EXPECT_THAT(r.out, HasSubstr("state         loaded"));
  r = run({"realms", "list"});
  EXPECT_THAT(r.out, HasSubstr(realm_));
  EXPECT_THAT(r.out, HasSubstr("directory     " + slapd_->baseUrl()));
  EXPECT_THAT(r.out, Not(HasSubstr(slapd_->readerPassword())));
}

TEST_P(QorauthDirectoryTest, AuthenticationGivesATokenWithEveryGroup) {
  int status = 0;
  // User 0 sits in nest3, which nest2 and nest1 contain; user 3 in the loop loop2 <-> loop1.
  for (const int i : {0, 3}) {
    const json reply = authenticate(LdifGenerator::userName(i), data_->password(i), &status);
    ASSERT_EQ(0, status) << reply.dump();
    const json& token = reply["answer"]["token"];
    EXPECT_EQ(userSid(i), token["userSid"]);
    EXPECT_EQ(LdifGenerator::userName(i), token["name"]["name"]);
    EXPECT_EQ(realm_, token["name"]["realmId"]);
    std::set<std::string> expected;
    for (const int j : data_->groupsOfUser(i)) expected.insert(groupSid(j));
    if (ad()) expected.insert(data_->options().domainSid + "-513");  // primary group by RID
    std::set<std::string> got = token["groupSids"].get<std::set<std::string>>();
    for (const std::string& sid : expected) EXPECT_EQ(1u, got.count(sid)) << sid;
    // Nested groups are counted, not named: user 0 gains nest1, nest2 and nest3, user 3 gains
    // loop1 and loop2, and under RFC 2307 neither gains any. The size check below therefore fails
    // on a missing nested group as well as on a surplus SID.
    const size_t nested = nestedGroupsHaveSids() ? (i == 0 ? 3 : 2) : 0;
    EXPECT_EQ(expected.size() + nested, got.size()) << token.dump();
  }
}

// Both refusals must have the same result code and the same wording apart from the name, so that
// the answer does not tell whether an account exists.
TEST_P(QorauthDirectoryTest, WrongPasswordsAndUnknownUsersAreRefusedAlike) {
  int status = 0;
  json reply = authenticate(LdifGenerator::userName(4), "wrong", &status);
  EXPECT_EQ(1, status);
  EXPECT_EQ(-2, reply["result"]);
  EXPECT_EQ("Authentication of user00004 in directory realm 'Corp' failed: invalid credentials",
            reply["message"]);
  reply = authenticate("nobody", "secret", &status);
  EXPECT_EQ(-2, reply["result"]);
  EXPECT_EQ("Authentication of nobody in directory realm 'Corp' failed: invalid credentials",
            reply["message"]);
  // A name that is filter syntax finds no entry, so no bind happens at all.
  reply = authenticate("*", data_->password(4), &status);
  // The password offered is user 4's real one, so a "*" that worked as a wildcard could not be
  // excused by a wrong password.
  EXPECT_EQ(-2, reply["result"]);
}

TEST_P(QorauthDirectoryTest, AwkwardNamesAuthenticate) {
  for (const std::string name : {AwkwardNames::kFilterChars, AwkwardNames::kDnChars,
                                 AwkwardNames::kLeadingHash, AwkwardNames::kUtf8}) {
    int status = 0;
    const json reply = authenticate(name, qor_test::awkwardPassword(name), &status);
    EXPECT_EQ(0, status) << name << ": " << reply.dump();
    EXPECT_EQ(name, reply["answer"]["token"]["name"]["name"]);
  }
}

TEST_P(QorauthDirectoryTest, NamesAndSidsBothWays) {
  Outcome r = run({"sid", LdifGenerator::userName(5), "--realm", realm_});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(userSid(5) + "\n", r.out);

  // Without --realm every realm is searched, the directory before the system realm.
  r = runJson({"name", userSid(5)});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(LdifGenerator::userName(5), r.reply["answer"]["name"]["name"]);
  EXPECT_EQ(realm_, r.reply["answer"]["name"]["realmId"]);
  EXPECT_EQ(1, r.reply["answer"]["type"]);
  r = runJson({"name", groupSid(2)});
  EXPECT_EQ(LdifGenerator::groupName(2), r.reply["answer"]["name"]["name"]);
  // The type tells the two kinds of principal apart: 1 for the user above, 2 for a group.
  EXPECT_EQ(2, r.reply["answer"]["type"]);
  // A system SID goes past the directory to the system realm.
  r = runJson({"name", "S-1-22-1-1000"});
  // The RID of a SID under S-1-22-1 is a Unix uid, here 1000, which the fixture's accounts give to
  // jdoe.
  EXPECT_EQ("jdoe", r.reply["answer"]["name"]["name"]);

  const Outcome none = run({"sid", AwkwardNames::kNoPosixId, "--realm", realm_});
  EXPECT_EQ(1, none.status);
  EXPECT_THAT(none.err, HasSubstr("error -5: User/group is not found"));
}

TEST_P(QorauthDirectoryTest, TheAgentGetsTheTokenOfADirectoryUser) {
  int status = 0;
  const json authenticated = authenticate(LdifGenerator::userName(0), data_->password(0), &status);
  ASSERT_EQ(0, status);
  const Outcome r = runJson({"token", userSid(0)});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // JSON arrays compare element by element, so the token made from the SID alone, without a
  // password, must list the same groups in the same order as the one from the login.
  EXPECT_EQ(authenticated["answer"]["token"]["groupSids"], r.reply["answer"]["token"]["groupSids"]);
  EXPECT_EQ(userSid(0), r.reply["answer"]["token"]["userSid"]);
}

TEST_P(QorauthDirectoryTest, ListingsCarryMembershipsInBothDirections) {
  Outcome users = runJson({"users", "--realm", realm_});
  ASSERT_EQ(0, users.status) << users.err;
  // The 5 stands for the awkward entries that startDirectory() loads beside the generated users,
  // 25 in all; another awkward user changes it.
  EXPECT_EQ(static_cast<size_t>(kUsers + 5), users.reply["answer"]["principals"].size());
  const json user0 = principal(users.reply, LdifGenerator::userName(0));
  std::vector<std::string> memberOf;
  for (const int j : data_->groupsOfUser(0)) memberOf.push_back(LdifGenerator::groupName(j));
  // Nested groups are listed by name, so they are expected in every schema, even in RFC 2307 where
  // they have no SID and are absent from the token.
  for (int k = 1; k <= 3; ++k) memberOf.push_back(LdifGenerator::nestedGroupName(k));
  EXPECT_THAT(names(user0["memberOf"]), UnorderedElementsAreArray(memberOf));
  // By name, the same memberships from searches of its own.
  const Outcome one = runJson({"users", LdifGenerator::userName(0), "--realm", realm_});
  EXPECT_EQ(user0["memberOf"], principal(one.reply, LdifGenerator::userName(0))["memberOf"]);

  const Outcome groups = runJson({"groups", "--realm", realm_});
  ASSERT_EQ(0, groups.status) << groups.err;
  // memberGroups holds direct members only: nest3 is inside nest1 through nest2 and is not listed.
  // memberOf, checked next, follows the whole chain upwards.
  EXPECT_THAT(names(principal(groups.reply, "nest1")["memberGroups"]),
              UnorderedElementsAreArray({"nest2"}));
  EXPECT_THAT(names(principal(groups.reply, "nest3")["memberOf"]),
              UnorderedElementsAreArray({"nest1", "nest2"}));
  EXPECT_THAT(names(principal(groups.reply, "nest3")["memberUsers"]),
              UnorderedElementsAreArray({"user00000", "user00001", "user00002"}));
  // The walk up from loop1 reaches loop2 and then loop1 again; it must end there and not name the
  // group as a member of itself.
  EXPECT_THAT(names(principal(groups.reply, "loop1")["memberOf"]),
              UnorderedElementsAreArray({"loop2"}));
  std::vector<std::string> members;
  for (const int i : data_->membersOfGroup(1)) members.push_back(LdifGenerator::userName(i));
  EXPECT_THAT(names(principal(groups.reply, LdifGenerator::groupName(1))["memberUsers"]),
              UnorderedElementsAreArray(members));
}

TEST_P(QorauthDirectoryTest, PatternsAndNamesNeverWidenTheSearch) {
  Outcome r = runJson({"groups", "--realm", realm_, "--match", "name=group0000[13]"});
  ASSERT_EQ(0, r.status) << r.err;
  // An LDAP filter has no bracket sets, so patternFilter() widens [13] to "*", which fits all five
  // groups; getting just these two shows that the answer is narrowed afterwards.
  EXPECT_THAT(principalNames(r.reply), UnorderedElementsAreArray({"group00001", "group00003"}));

  // Without the C++ escapes the pattern is star\*(paren)\\back, where the backslashes make "*" and
  // "\" literal; it fits the one name star*(paren)\back.
  r = runJson({"users", "--realm", realm_, "--match", "name=star\\*(paren)\\\\back"});
  ASSERT_EQ(1u, r.reply["answer"]["principals"].size()) << r.out;
  EXPECT_EQ(AwkwardNames::kFilterChars, r.reply["answer"]["principals"][0]["name"]["name"]);

  r = run({"users", "*)(uid=*", "--realm", realm_});
  EXPECT_EQ(1, r.status);
  EXPECT_THAT(r.err, HasSubstr("Cannot find principal *)(uid=*."));
  // A name given as an argument is taken literally, unlike the value of --match, so "*" finds
  // nobody instead of everybody.
  r = run({"users", "*", "--realm", realm_});
  EXPECT_EQ(1, r.status);
}

TEST_P(QorauthDirectoryTest, AttributesAreSelectedByNameAndSecretsNeverShown) {
  const Outcome all = runJson({"users", "--realm", realm_, "--all-attrs"});
  ASSERT_EQ(0, all.status) << all.err;
  EXPECT_THAT(all.out, Not(HasSubstr("userPassword")));
  // Looking for the hash prefix too catches a password value shown under some other attribute
  // name.
  EXPECT_THAT(all.out, Not(HasSubstr("{SSHA}")));
  const json user2 = principal(all.reply, LdifGenerator::userName(2));
  // objectSid and objectClass must read alike in every schema: the SID as text, even where it is
  // computed from uidNumber, and the single class "user".
  EXPECT_EQ(json::array({userSid(2)}), user2["attributes"]["objectSid"]);
  EXPECT_EQ(json::array({"user"}), user2["attributes"]["objectClass"]);
  EXPECT_EQ(json::array({"user00002@example.test"}), user2["attributes"]["mail"]);
  EXPECT_FALSE(principal(all.reply, AwkwardNames::kNoPosixId)["attributes"].contains("objectSid"));

  const Outcome some = runJson(
      {"users", LdifGenerator::userName(2), "--realm", realm_, "--attrs", "MAIL,objectsid"});
  const json attributes = principal(some.reply, LdifGenerator::userName(2))["attributes"];
  // Names are selected without regard to case, yet the reply keeps the spelling objectSid; the
  // count of 2 shows that nothing unasked comes along.
  EXPECT_EQ(2u, attributes.size()) << attributes.dump();
  EXPECT_EQ(json::array({userSid(2)}), attributes["objectSid"]);

  const Outcome plain =
      run({"groups", LdifGenerator::groupName(0), "--realm", realm_, "--attrs", "objectSid"});
  EXPECT_THAT(plain.out, HasSubstr("objectSid     " + groupSid(0)));
}

INSTANTIATE_TEST_SUITE_P(Schemas, QorauthDirectoryTest,
                         ::testing::Values(DirectorySchema::kRfc2307, DirectorySchema::kRfc2307bis,
                                           DirectorySchema::kAd),
                         [](const ::testing::TestParamInfo<DirectorySchema>& info) {
                           // This becomes the last part of the test's name, so it must be unique
                           // and hold only letters, digits and underscores, as GoogleTest
                           // requires.
                           return std::string(qor_test::schemaName(info.param));
                         });

}  // namespace
