// What a directory realm makes of its servers' answers, through qorauth against real slapds and
// a server that answers binds with a chosen code: a bind that says "busy" passes the service
// login on to the next server where a refusal ends it; a password that the directory's policy
// says must be changed logs nobody in; a user's password never goes in the clear to another
// machine; a referral is neither followed nor silently dropped.
#include "tests/directory/qorauth_directory.h"

#include "tests/support/bind_answer_server.h"

namespace {

using namespace qorauth_directory;
using qor_test::LdifEntry;
using qor_test::LdifGenerator;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kShortTimeouts = {"QOR_LDAP_TIMEOUT=1",
                                                 "QOR_LDAP_NETWORK_TIMEOUT=1"};

class ServerAnswersTest : public DirectoryTest {
 protected:
  void start(qor_test::SlapdOptions options = {}, const std::string& extraLdif = "") {
    qor_test::LdifOptions data;
    data.users = 10;
    data.groups = 3;
    data_ = std::make_unique<LdifGenerator>(data);
    options.ldif = data_->ldif() + extraLdif;
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
  }
  Outcome authenticate(const std::string& realm, const std::string& user,
                       const std::string& password) {
    return runJson({"authenticate", user, "--realm", realm, "--password-stdin"}, password + "\n",
                   kShortTimeouts);
  }
  Outcome authenticate(const std::string& realm, int user = 7) {
    return authenticate(realm, LdifGenerator::userName(user), data_->password(user));
  }
  std::string base() const { return "/" + slapd_->suffix(); }
};

// Busy (51) is the server's load speaking, not its verdict on the login: the next URL serves.
// Invalid credentials (49) would be the same on every server of one directory: the walk ends.
TEST_F(ServerAnswersTest, TheServiceLoginPassesABusyServerAndStopsAtARefusal) {
  start();
  qor_test::BindAnswerServer busy(51);
  qor_test::BindAnswerServer refusing(49);
  const std::string overBusy = addRealm(busy.url() + base() + " " + slapd_->baseUrl(),
                                        slapd_->readerDn(), slapd_->readerPassword(), "OverBusy");
  const std::string overRefusing =
      addRealm(refusing.url() + base() + " " + slapd_->baseUrl(), slapd_->readerDn(),
               slapd_->readerPassword(), "OverRefusing");

  Outcome r = authenticate(overBusy);
  EXPECT_EQ(0, r.reply["result"]) << r.out;
  EXPECT_EQ(1, busy.binds()) << "the first URL is tried first, the user's password goes elsewhere";

  r = authenticate(overRefusing);
  EXPECT_EQ(-7, r.reply["result"]);
  EXPECT_THAT(r.reply["message"].get<std::string>(),
              HasSubstr("the directory refused the service login " + slapd_->readerDn() + ": " +
                        refusing.url() + ": bind refused: Invalid credentials"));
}

// An administrator reset the password, and the policy says it must then be changed: slapd binds
// the user but allows nothing but a password change, and says so in the policy answer.
TEST_F(ServerAnswersTest, APasswordThatMustBeChangedAfterAResetLogsNobodyIn) {
  const std::string dn = std::string("uid=resetuser,") + qor_test::kTestSuffix;
  qor_test::SlapdOptions options;
  options.overlays = {"ppolicy"};
  start(options, "\n" + LdifEntry(dn)
                            .add("objectClass", "inetOrgPerson")
                            .add("objectClass", "posixAccount")
                            .add("uid", "resetuser")
                            .add("cn", "resetuser")
                            .add("sn", "resetuser")
                            .add("uidNumber", "14000")
                            .add("gidNumber", std::to_string(LdifGenerator::gidNumber(0)))
                            .add("homeDirectory", "/home/resetuser")
                            .add("userPassword", "reset-by-admin")
                            .add("pwdReset", "TRUE")
                            .text());
  const std::string realm = addRealmForSlapd();

  Outcome r = authenticate(realm, "resetuser", "reset-by-admin");
  EXPECT_EQ(-25, r.reply["result"]) << r.out;
  EXPECT_EQ(
      "Authentication of resetuser in directory realm 'Corp' failed: the password must be "
      "changed: the directory allows nothing else since an administrator reset it",
      r.reply["message"]);
  EXPECT_TRUE(r.reply["answer"]["token"].is_null()) << r.out;
  // A wrong password stays a wrong password; a user under the same policy without a reset logs in.
  EXPECT_EQ(-2, authenticate(realm, "resetuser", "wrong").reply["result"]);
  r = authenticate(realm);
  EXPECT_EQ(0, r.reply["result"]) << r.out;
}

// directory.example.test is 127.0.0.1 through the fixture's hosts file, so the server could be
// reached; by its name it is another machine. The service login is anonymous, so only the user's
// bind carries a password.
TEST_F(ServerAnswersTest, AUsersPasswordGoesToAnotherMachineOnlyOverTls) {
  qor_test::SlapdOptions options;
  options.anonymousRead = true;
  options.logConnections = true;
  start(options);
  const std::string url = "ldap://directory.example.test:" + std::to_string(slapd_->port());
  const std::string realm = addRealm(url + base(), "", "");
  const Outcome sid = run({"sid", LdifGenerator::userName(7), "--realm", realm});
  ASSERT_EQ(0, sid.status) << "the name reaches the slapd: " << sid.err;

  const Outcome r = authenticate(realm);
  EXPECT_EQ(-7, r.reply["result"]) << r.out;
  EXPECT_THAT(r.reply["message"].get<std::string>(),
              HasSubstr(url + ": a password is not sent over an unencrypted connection to "
                              "another machine; use ldaps:// or the x-starttls extension"));
  EXPECT_EQ(std::string::npos, slapd_->log().find("BIND dn=\"" + data_->userDn(7)))
      << "the user's bind reached the server";
}

// A referral in the listed subtree points at a second server. libldap would follow it with an
// anonymous bind, to a server that nobody configured: its entries must not be listed, nor the
// server contacted; and the listing says that it is not the whole directory.
TEST_F(ServerAnswersTest, AReferralIsNotFollowedAndTheListingSaysSo) {
  const std::string otherSuffix = "dc=other,dc=test";
  qor_test::SlapdOptions otherOptions;
  otherOptions.suffix = otherSuffix;
  otherOptions.anonymousRead = true;
  otherOptions.logConnections = true;
  otherOptions.ldif = LdifEntry(otherSuffix)
                          .add("objectClass", "dcObject")
                          .add("objectClass", "organization")
                          .add("dc", "other")
                          .add("o", "other")
                          .text() +
                      LdifEntry("ou=people," + otherSuffix)
                          .add("objectClass", "organizationalUnit")
                          .add("ou", "people")
                          .text() +
                      LdifEntry("uid=faraway,ou=people," + otherSuffix)
                          .add("objectClass", "inetOrgPerson")
                          .add("objectClass", "posixAccount")
                          .add("uid", "faraway")
                          .add("cn", "faraway")
                          .add("sn", "faraway")
                          .add("uidNumber", "14001")
                          .add("gidNumber", "14001")
                          .add("homeDirectory", "/home/faraway")
                          .text();
  qor_test::SlapdServer other(otherOptions);
  other.start();
  const std::string referral = other.url() + "/ou=people," + otherSuffix;
  start({}, "\n" + LdifEntry(std::string("ou=elsewhere,") + qor_test::kTestSuffix)
                       .add("objectClass", "referral")
                       .add("objectClass", "extensibleObject")
                       .add("ou", "elsewhere")
                       .add("ref", referral)
                       .text());
  const std::string realm = addRealmForSlapd();
  const int contacts = other.connectionsAccepted();

  const Outcome r = runJson({"users", "--realm", realm});
  EXPECT_EQ(0, r.reply["result"]) << r.out;
  EXPECT_THAT(principalNames(r.reply), Contains(LdifGenerator::userName(9)));
  EXPECT_THAT(principalNames(r.reply), Not(Contains("faraway")));
  EXPECT_EQ(contacts, other.connectionsAccepted()) << other.log();
  // slapd adds the scope to the URL of the entry's ref.
  EXPECT_THAT(r.err, HasSubstr("Directory " + slapd_->url() + ": listing under " +
                               slapd_->suffix() + ": a referral to " + referral + "??sub" +
                               " is not followed: the entries there are not listed"));
}

}  // namespace
