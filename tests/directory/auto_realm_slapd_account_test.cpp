// The automatic realm with a directory realm configured: qorauth tries the SQL realm, the system
// realm (the fixture accounts through nss_wrapper and pam_wrapper) and then the directory.
#include "tests/directory/qorauth_directory.h"

namespace {

using namespace qorauth_directory;
using qor_test::LdifGenerator;

class AutoRealmTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    env_ = splitEnv(QOR_ACCOUNT_ENV_TEXT);
    qor_test::LdifOptions data;
    data.users = 5;
    data.groups = 3;
    startDirectory(data);
    realm_ = addRealmForSlapd();
  }
  // No --realm is passed, so qorauth itself has to settle which realm answers. The password
  // travels on standard input, ended by a newline, and not among the arguments.
  Outcome authenticate(const std::string& user, const std::string& password) {
    return runJson({"authenticate", user, "--password-stdin"}, password + "\n");
  }
  std::string realm_;
};

TEST_F(AutoRealmTest, ADirectoryUserIsFoundAfterTheSystemRealm) {
  const Outcome r = authenticate(LdifGenerator::userName(2), data_->password(2));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // Success alone does not tell who accepted the login, so the token's realm id must be the one
  // addRealmForSlapd returned.
  EXPECT_EQ(realm_, r.reply["answer"]["token"]["name"]["realmId"]);
  EXPECT_EQ(LdifGenerator::userName(2), r.reply["answer"]["token"]["name"]["name"]);
}

TEST_F(AutoRealmTest, ASystemUserStaysInTheSystemRealm) {
  const Outcome r = authenticate("jdoe", "jdoe-secret");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("00000000-0000-0000-0000-000000000010", r.reply["answer"]["token"]["name"]["realmId"]);
}

TEST_F(AutoRealmTest, CredentialsThatNoRealmAcceptsAreRefused) {
  // The user exists and only the password is wrong. With no realm named the result is 414, where
  // the account state tests, which pass --realm, expect -2 for a wrong password.
  const Outcome r = authenticate(LdifGenerator::userName(2), "wrong");
  EXPECT_EQ(414, r.reply["result"]);
}

}  // namespace
