// What a user is told about the account when the directory decides on it: against a slapd with
// the password-policy overlay, every state the policy answer can carry (locked by failures or by
// an administrator, expired with and without grace logins left, soon to expire, reset), each as
// its own code, message and passwordPolicy field; a new password that the policy refuses, with
// the reason; and Active Directory's data codes as a server of the test's making sends them.
#include "tests/directory/qorauth_directory.h"

#include <ctime>

#include "directory/bind_diagnostics.h"
#include "directory/ldap_connection.h"
#include "tests/support/bind_answer_server.h"

namespace {

using namespace qorauth_directory;
using qor_test::LdifEntry;
using qor_test::LdifGenerator;
using ::testing::HasSubstr;

constexpr long kDay = 86400;

std::string generalizedTime(long secondsAgo) {
  const std::time_t when = std::time(nullptr) - secondsAgo;
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  return text;
}

// A user of its own; `more` adds the policy state the row is about.
std::string userEntry(const std::string& uid, int uidNumber,
                      const std::vector<std::pair<std::string, std::string>>& more) {
  LdifEntry entry(std::string("uid=") + uid + "," + qor_test::kTestSuffix);
  entry.add("objectClass", "inetOrgPerson")
      .add("objectClass", "posixAccount")
      .add("uid", uid)
      .add("cn", uid)
      .add("sn", uid)
      .add("uidNumber", std::to_string(uidNumber))
      .add("gidNumber", std::to_string(LdifGenerator::gidNumber(0)))
      .add("homeDirectory", "/home/" + uid)
      .add("userPassword", uid + "-pw");
  for (const auto& [attribute, value] : more) entry.add(attribute, value);
  return "\n" + entry.text();
}

class AccountStatesTest : public DirectoryTest {
 protected:
  void start(const std::string& extraLdif) {
    qor_test::LdifOptions data;
    data.users = 6;
    data.groups = 2;
    qor_test::SlapdOptions options;
    options.overlays = {"ppolicy"};
    options.writer = true;
    options.passwordPolicy = {{"pwdLockout", "TRUE"},        {"pwdMaxFailure", "3"},
                              {"pwdLockoutDuration", "600"}, {"pwdMaxAge", "864000"},
                              {"pwdExpireWarning", "432000"}, {"pwdGraceAuthnLimit", "3"},
                              {"pwdMinLength", "8"},         {"pwdCheckQuality", "1"},
                              {"pwdInHistory", "3"}};
    data_ = std::make_unique<LdifGenerator>(data);
    options.ldif = data_->ldif() + extraLdif;
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
    realm_ = addRealm(slapd_->baseUrl(), slapd_->writerDn(), slapd_->writerPassword());
  }
  Outcome authenticate(const std::string& user, const std::string& password) {
    return runJson({"authenticate", user, "--realm", realm_, "--password-stdin"}, password + "\n");
  }

  std::string realm_;
};

struct StateCase {
  const char* user;
  int wrongFirst;  // wrong passwords tried before the right one
  int result;
  const char* state;  // "" : no passwordPolicy field
  const char* words;  // in the message (a failure) or the notice's text (a success)
  int graceLoginsLeft;
};

TEST_F(AccountStatesTest, EachPolicyStateIsReportedAsSuch) {
  const std::string expiredLongAgo = generalizedTime(20 * kDay);
  start(userEntry("expiring", 14001, {{"pwdChangedTime", generalizedTime(7 * kDay)}}) +
        userEntry("graceful", 14002, {{"pwdChangedTime", expiredLongAgo}}) +
        userEntry("spent", 14003,
                  {{"pwdChangedTime", expiredLongAgo},
                   {"pwdGraceUseTime", generalizedTime(3 * kDay)},
                   {"pwdGraceUseTime", generalizedTime(2 * kDay)},
                   {"pwdGraceUseTime", generalizedTime(1 * kDay)}}) +
        userEntry("barred", 14004, {{"pwdAccountLockedTime", "000001010000Z"}}) +
        userEntry("reset", 14005, {{"pwdReset", "TRUE"}}) +
        userEntry("guessed", 14006, {}) + userEntry("plain", 14007, {}));

  const StateCase cases[] = {
      {"plain", 0, 0, "", "", -1},
      {"expiring", 0, 0, "expiring", "password expires in 3 days", -1},
      {"graceful", 0, 0, "graceLogins", "2 grace logins left", 2},
      {"spent", 0, -31, "passwordExpired", "failed: the password has expired", -1},
      {"barred", 0, -30, "accountLocked", "failed: the directory has locked the account", -1},
      {"guessed", 3, -30, "accountLocked", "failed: the directory has locked the account", -1},
      {"reset", 0, -25, "mustChange", "failed: the password must be changed", -1},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.user);
    for (int i = 0; i < c.wrongFirst; ++i) {
      const Outcome wrong = authenticate(c.user, "not-the-password");
      EXPECT_EQ(-2, wrong.reply["result"]) << "before the server locks, a wrong password is one";
      EXPECT_FALSE(wrong.reply.contains("passwordPolicy")) << wrong.out;
    }
    const Outcome r = authenticate(c.user, std::string(c.user) + "-pw");
    EXPECT_EQ(c.result, r.reply["result"]) << r.out;
    if (*c.state == '\0') {
      EXPECT_FALSE(r.reply.contains("passwordPolicy")) << r.out;
      continue;
    }
    const json& notice = r.reply["passwordPolicy"];
    EXPECT_EQ(c.state, notice["state"]) << r.out;
    if (c.result == 0) {
      EXPECT_THAT(notice["text"].get<std::string>(), HasSubstr(c.words));
      EXPECT_THAT(r.err, HasSubstr("qorauth: warning: " + std::string(c.words)));
      EXPECT_FALSE(r.reply["answer"]["token"].is_null());
    } else {
      EXPECT_THAT(r.reply["message"].get<std::string>(), HasSubstr(c.words));
      EXPECT_TRUE(r.reply["answer"]["token"].is_null());
    }
    if (c.graceLoginsLeft >= 0) {
      EXPECT_EQ(c.graceLoginsLeft, notice["graceLoginsLeft"]);
    } else {
      EXPECT_TRUE(notice["graceLoginsLeft"].is_null());
    }
  }
  // An unknown name stays a wrong password: nothing tells that no such account exists.
  const Outcome unknown = authenticate("nobody-here", "whatever-pw");
  EXPECT_EQ(-2, unknown.reply["result"]);
  EXPECT_FALSE(unknown.reply.contains("passwordPolicy"));
}

struct ChangeCase {
  const char* password;
  const char* why;
};

TEST_F(AccountStatesTest, ANewPasswordThatThePolicyRefusesSaysWhy) {
  start(userEntry("changer", 14010, {}));
  for (const char* accepted : {"first-long-pw", "second-long-pw"}) {
    const Outcome r = run({"user", "edit", "changer", "--realm", realm_, "--password-stdin"},
                          std::string(accepted) + "\n");
    ASSERT_EQ(0, r.status) << r.err;
  }
  const ChangeCase cases[] = {
      {"short", "the new password is too short for the directory's password policy"},
      {"second-long-pw", "the new password is the same as the current one"},
      {"first-long-pw", "the new password was used before"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.password);
    const Outcome r = runJson({"user", "edit", "changer", "--realm", realm_, "--password-stdin"},
                              std::string(c.password) + "\n");
    EXPECT_EQ(-22, r.reply["result"]) << r.out;
    EXPECT_THAT(r.reply["message"].get<std::string>(),
                HasSubstr("the directory refuses the new password: " + std::string(c.why)));
    EXPECT_EQ("passwordRefused", r.reply["passwordPolicy"]["state"]) << r.out;
  }
  EXPECT_EQ(0, authenticate("changer", "second-long-pw").reply["result"]);
}

struct DataCodeCase {
  const char* code;
  AccountVerdict verdict;
};

// Active Directory refuses every such bind with 49 and says why only in the diagnostic text.
TEST(ActiveDirectoryDataCodes, EachCodeOfARefusedBindBecomesItsVerdict) {
  const DataCodeCase cases[] = {
      {"525", AccountVerdict::kInvalidCredentials}, {"52e", AccountVerdict::kInvalidCredentials},
      {"530", AccountVerdict::kLoginRestricted},    {"531", AccountVerdict::kLoginRestricted},
      {"532", AccountVerdict::kPasswordExpired},    {"533", AccountVerdict::kAccountDisabled},
      {"701", AccountVerdict::kAccountDisabled},    {"773", AccountVerdict::kMustChange},
      {"775", AccountVerdict::kAccountLocked},      {"52E", AccountVerdict::kInvalidCredentials},
      {"zzz", AccountVerdict::kInvalidCredentials},
  };
  for (const DataCodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    qor_test::BindAnswerServer server(
        49, "",
        std::string("80090308: LdapErr: DSID-0C09042A, comment: AcceptSecurityContext error, "
                    "data ") +
            c.code + ", v3839");
    LdapConnectionOptions options;
    DirectoryServerUrl url;
    url.host = "127.0.0.1";
    url.port = server.port();
    options.servers.push_back(url);
    options.networkTimeoutMs = 1000;
    options.operationTimeoutMs = 1000;
    LdapConnection connection(options);
    PasswordPolicyState policy;
    const DirectoryResult r =
        connection.checkPassword("CN=Ann,CN=Users,DC=example,DC=test", "a-password", &policy);
    EXPECT_EQ(DirectoryStatus::kInvalidCredentials, r.status) << r.text;
    EXPECT_EQ(c.verdict, refusedBindVerdict(r, policy)) << r.text;
  }
}

// The code is read only where AD writes it: the word "data", hex digits, then the end of the
// field; anything else is no code, so the refusal stays "invalid credentials".
TEST(ActiveDirectoryDataCodes, OnlyAWholeDataFieldIsACode) {
  const struct {
    const char* text;
    long code;
  } cases[] = {
      {"80090308: LdapErr: DSID-0C09042A, comment: AcceptSecurityContext error, data 775, v3839",
       0x775},
      {"data 52E", 0x52e},
      {"comment: x, metadata 775, v1", -1},
      {"data 123456789, v1", -1},
      {"data 77x5, v1", -1},
      {"data , v1", -1},
      {"Invalid credentials", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activeDirectoryDataCode(c.text), c.code) << c.text;
  }
}

}  // namespace
