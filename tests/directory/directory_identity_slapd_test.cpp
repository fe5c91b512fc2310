// What a directory may not claim, end to end through qorauth against a real slapd: SIDs outside
// its realm's domains (the agent's S-1-5-18, built-in groups, the system realm's), stored as
// objectSid or as sambaSID, and principals reached through a second value of the naming
// attribute.
#include "tests/directory/qorauth_directory.h"

#include <set>

namespace {

using namespace qorauth_directory;
using qor_test::DirectorySchema;
using qor_test::LdifEntry;
using qor_test::LdifGenerator;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const char kIntruderPassword[] = "secret-intruder";

// A user and a group (holding user00001) that store SIDs of the agent and a built-in group.
struct Intrusion {
  DirectorySchema schema;
  bool samba;  // the SIDs as sambaSID, else as binary objectSid
  const char* userSid;
  const char* groupSid;
};

class HostileSidTest : public DirectoryTest, public ::testing::WithParamInterface<Intrusion> {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    const Intrusion& p = GetParam();
    qor_test::LdifOptions data;
    data.schema = p.schema;
    data.users = 6;
    data.groups = 2;
    data.groupsPerUser = 1;
    qor_test::SlapdOptions options;
    options.schema = p.schema;
    options.samba = p.samba;
    data_ = std::make_unique<LdifGenerator>(data);
    options.ldif = data_->ldif() + intruders();
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
    realm_ = addRealmForSlapd();
  }

  bool ad() const { return GetParam().schema == DirectorySchema::kAd; }
  std::string userDn() const {
    return (ad() ? "cn=Intruder," : "uid=intruder,") + data_->peopleDn();
  }
  std::string groupDn() const { return "cn=intruders," + data_->groupsDn(); }

  LdifEntry& withSid(LdifEntry& entry, const char* sid) const {
    return GetParam().samba ? entry.add("sambaSID", sid)
                            : entry.addBinary("objectSid", qor_test::sidBytes(sid));
  }

  // Object classes first and together: slapadd reads only one run of objectClass lines.
  std::string intruders() const {
    const Intrusion& p = GetParam();
    LdifEntry user(userDn());
    LdifEntry group(groupDn());
    if (ad()) {
      user.add("objectClass", "user");
      group.add("objectClass", "group");
    } else {
      user.add("objectClass", "inetOrgPerson").add("objectClass", "posixAccount");
      group.add("objectClass", "posixGroup");
    }
    if (p.samba) {
      user.add("objectClass", "sambaSamAccount");
      group.add("objectClass", "sambaGroupMapping");
    }
    if (ad()) {
      user.add("cn", "Intruder").add("sAMAccountName", "intruder");
      group.add("sAMAccountName", "intruders").add("member", data_->userDn(1));
    } else {
      user.add("uid", "intruder").add("cn", "Intruder").add("uidNumber", "16000");
      user.add("gidNumber", "20000").add("homeDirectory", "/home/intruder");
      group.add("gidNumber", "26000").add("memberUid", LdifGenerator::userName(1));
    }
    user.add("sn", "Intruder").add("userPassword", qor_test::sshaPassword(kIntruderPassword, 7));
    group.add("cn", "intruders");
    return withSid(user, p.userSid).text() + withSid(group, p.groupSid).text();
  }

  std::string realm_;
};

TEST_P(HostileSidTest, TheEntryNeitherLogsInNorAnswersForItsSid) {
  const Intrusion& p = GetParam();
  const std::string password = std::string(kIntruderPassword) + "\n";
  for (const char* realm : {realm_.c_str(), "auto"}) {
    const Outcome r =
        runJson({"authenticate", "intruder", "--realm", realm, "--password-stdin"}, password);
    EXPECT_EQ(1, r.status) << realm << ": " << r.out;
    EXPECT_TRUE(r.reply["answer"]["token"].is_null()) << r.out;
  }
  // No realm answers for these SIDs here: the directory may not, and the realms they belong to
  // (the agent's, the built-in groups') have no principal of that SID on this machine.
  for (const char* sid : {p.userSid, p.groupSid}) {
    const Outcome name = runJson({"name", sid});
    EXPECT_EQ(-5, name.reply["result"]) << sid << ": " << name.out;
    EXPECT_EQ(1, run({"name", sid, "--realm", realm_}).status) << sid;
    const Outcome token = runJson({"token", sid});
    EXPECT_EQ(-2, token.reply["result"]) << sid << ": " << token.out;
    EXPECT_THAT(token.out, Not(HasSubstr("intruder")));
  }
  EXPECT_THAT(run({"sid", "intruder", "--realm", realm_}).err, HasSubstr("error -5"));
  EXPECT_THAT(run({"users", "intruder", "--realm", realm_}).err, HasSubstr("error -5"));
  EXPECT_THAT(run({"groups", "intruders", "--realm", realm_}).err, HasSubstr("error -5"));
}

TEST_P(HostileSidTest, ListingsLeaveItOutWithALogLineAndNoTokenCarriesItsGroup) {
  const Intrusion& p = GetParam();
  const Outcome users = runJson({"users", "--realm", realm_});
  ASSERT_EQ(0, users.status) << users.err;
  EXPECT_THAT(principalNames(users.reply), Not(Contains("intruder")));
  EXPECT_THAT(principalNames(users.reply), Contains(LdifGenerator::userName(1)));
  EXPECT_THAT(users.err, HasSubstr("the entry " + userDn() + " is refused: its SID " + p.userSid));
  EXPECT_THAT(names(principal(users.reply, LdifGenerator::userName(1))["memberOf"]),
              Not(Contains("intruders")));
  const Outcome groups = runJson({"groups", "--realm", realm_});
  EXPECT_THAT(principalNames(groups.reply), Not(Contains("intruders")));
  EXPECT_THAT(groups.err,
              HasSubstr("the entry " + groupDn() + " is refused: its SID " + p.groupSid));

  const Outcome login =
      runJson({"authenticate", LdifGenerator::userName(1), "--realm", realm_, "--password-stdin"},
              data_->password(1) + "\n");
  ASSERT_EQ(0, login.status) << login.out;
  const std::set<std::string> groupSids = login.reply["answer"]["token"]["groupSids"];
  EXPECT_EQ(0u, groupSids.count(p.groupSid)) << login.out;
  EXPECT_EQ(0u, groupSids.count(p.userSid)) << login.out;
}

// The SIDs the directory may not claim stay with their own realms.
TEST_P(HostileSidTest, TheSystemRealmKeepsAnsweringItsSids) {
  const Outcome root = runJson({"name", "S-1-22-1-0"});
  ASSERT_EQ(0, root.status) << root.out << root.err;
  EXPECT_EQ("root", root.reply["answer"]["name"]["name"]);
  EXPECT_EQ("00000000-0000-0000-0000-000000000010", root.reply["answer"]["name"]["realmId"]);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, HostileSidTest,
    ::testing::Values(Intrusion{DirectorySchema::kAd, false, "S-1-5-18", "S-1-5-32-544"},
                      Intrusion{DirectorySchema::kRfc2307, true, "S-1-5-32-544", "S-1-5-18"}),
    [](const ::testing::TestParamInfo<Intrusion>& info) {
      return std::string(info.param.samba ? "sambaSID" : "objectSid");
    });

// user00002's entry holds a second uid value: the alias finds the entry on the server, but no
// lookup answers with it and no change acts on it.
class SecondNameValueTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    qor_test::LdifOptions data;
    data.users = 4;
    data.groups = 2;
    data.groupsPerUser = 1;
    qor_test::SlapdOptions options;
    options.writer = true;
    startDirectory(data, options);
    qor_test::RunOptions alias;
    alias.input = "dn: " + data_->userDn(2) + "\nchangetype: modify\nadd: uid\nuid: aliasname\n";
    const qor_test::ProcessResult r = slapd_->runTool(
        "ldapmodify", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword()}, alias);
    ASSERT_EQ(0, r.status) << r.describe();
    realm_ = addRealm(slapd_->baseUrl(), slapd_->writerDn(), slapd_->writerPassword());
  }

  // The entry's DN and uid values, as the root DN reads them.
  std::string entryOf(int i) {
    const qor_test::ProcessResult r = slapd_->runTool(
        "ldapsearch", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(), "-LLL", "-b",
                       data_->userDn(i), "-s", "base", "(objectClass=*)", "uid"});
    return r.out;
  }
  std::string membersOf(int j) {
    const qor_test::ProcessResult r = slapd_->runTool(
        "ldapsearch", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(), "-LLL", "-b",
                       data_->groupDn(j), "-s", "base", "(objectClass=*)", "memberUid"});
    return r.out;
  }

  std::string realm_;
};

TEST_F(SecondNameValueTest, TheAliasAnswersForNobodyAndChangesNothing) {
  const std::string before = entryOf(2);
  ASSERT_THAT(before, HasSubstr("uid: aliasname"));
  const std::string group = LdifGenerator::groupName(0);
  const std::string members = membersOf(0);

  Outcome r = runJson({"users", "aliasname", "--realm", realm_});
  EXPECT_EQ(-5, r.reply["result"]) << r.out;
  EXPECT_EQ(-5, runJson({"sid", "aliasname", "--realm", realm_}).reply["result"]);
  r = runJson({"authenticate", "aliasname", "--realm", realm_, "--password-stdin"},
              data_->password(2) + "\n");
  EXPECT_EQ(-2, r.reply["result"]) << r.out;

  r = run({"user", "del", "aliasname", "--realm", realm_});
  EXPECT_EQ(1, r.status);
  EXPECT_THAT(r.err, HasSubstr("error -5"));
  r = run({"group", "add-member", group, "aliasname", "--realm", realm_});
  EXPECT_EQ(1, r.status);
  EXPECT_THAT(r.err, HasSubstr("error -5"));
  r = run({"user", "edit", "aliasname", "--description", "taken over", "--realm", realm_});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(before, entryOf(2));
  EXPECT_EQ(members, membersOf(0));

  // The entry's own name still answers, and goes by that name.
  r = runJson({"users", LdifGenerator::userName(2), "--realm", realm_});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::vector<std::string>{LdifGenerator::userName(2)}, principalNames(r.reply));
}

}  // namespace
