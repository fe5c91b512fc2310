// Changes whose answer is lost, end to end: qorauth against a real slapd behind a proxy that
// cuts the connection where the test says (tests/support/cutting_proxy.h) — the request never
// forwarded, the server's answer dropped after it made the change, an answer that never comes,
// the server stopped between the change and its answer. Each must end with the answer that
// matches what the server holds, read back with ldapsearch as the root DN; none may repeat the
// change blindly ("entry exists" after an add that was made, "no such entry" after a delete).
#include "tests/directory/qorauth_directory.h"
#include "tests/support/cutting_proxy.h"

namespace {

using namespace qorauth_directory;
using qor_test::Cut;
using qor_test::LdapOp;
using qor_test::LdifGenerator;
using ::testing::HasSubstr;

const std::vector<std::string> kShortTimeouts = {"QOR_LDAP_TIMEOUT=1",
                                                 "QOR_LDAP_NETWORK_TIMEOUT=1"};

class LostAnswerTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    qor_test::LdifOptions data;
    data.users = 4;
    data.groups = 2;
    qor_test::SlapdOptions options;
    options.writer = true;
    startDirectory(data, options);
    proxy_ = std::make_unique<qor_test::CuttingProxy>(slapd_->port());
    realm_ = addRealm(proxy_->url() + "/" + slapd_->suffix(), slapd_->writerDn(),
                      slapd_->writerPassword());
  }
  // Entries that match the filter, as the root DN sees them.
  size_t count(const std::string& filter) {
    const qor_test::ProcessResult r = slapd_->runTool(
        "ldapsearch", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(), "-LLL", "-b",
                       slapd_->suffix(), filter, "1.1"});
    EXPECT_EQ(0, r.status) << r.describe();
    size_t n = 0;
    for (size_t at = r.out.find("dn: "); at != std::string::npos; at = r.out.find("dn: ", at + 1)) {
      ++n;
    }
    return n;
  }
  bool authenticates(const std::string& name, const std::string& password) {
    return run({"authenticate", name, "--realm", realm_, "--password-stdin"}, password + "\n",
               kShortTimeouts)
               .status == 0;
  }

  std::unique_ptr<qor_test::CuttingProxy> proxy_;
  std::string realm_;
};

TEST_F(LostAnswerTest, EachLostAnswerEndsWithWhatTheServerHolds) {
  const std::string user1 = LdifGenerator::userName(1);
  const std::string group0 = LdifGenerator::groupName(0);
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    LdapOp op;
    std::string containing;
    Cut::Mode mode;
    int result;
    const char* says;        // in the message, when the result is not 0
    std::string filter;      // entries the server holds afterwards ...
    size_t entries;          // ... this many
  } cases[] = {
      {"an add made, its answer dropped", {"user", "add", "ann", "--password-stdin"},
       "ann-pw\n", LdapOp::kAdd, "uid=ann,", Cut::Mode::kDropAnswer, 0, nullptr, "(uid=ann)", 1},
      {"an add never forwarded", {"user", "add", "bob", "--password-stdin"}, "bob-pw\n",
       LdapOp::kAdd, "uid=bob,", Cut::Mode::kDropRequest, 0, nullptr, "(uid=bob)", 1},
      {"an add made, its answer never coming", {"user", "add", "cid", "--password-stdin"},
       "cid-pw\n", LdapOp::kAdd, "uid=cid,", Cut::Mode::kHoldAnswer, 0, nullptr, "(uid=cid)", 1},
      {"a delete made, its answer dropped", {"user", "del", user1}, "", LdapOp::kDelete,
       "uid=" + user1 + ",", Cut::Mode::kDropAnswer, 0, nullptr, "(uid=" + user1 + ")", 0},
      {"a member added, the answer dropped", {"group", "add-member", group0, "ann"}, "",
       LdapOp::kModify, "cn=" + group0 + ",", Cut::Mode::kDropAnswer, 0, nullptr,
       "(&(cn=" + group0 + ")(memberUid=ann))", 1},
      {"a rename made, its answer dropped", {"user", "edit", "bob", "--new-name", "bobby"}, "",
       LdapOp::kModifyDn, "uid=bob,", Cut::Mode::kDropAnswer, 0, nullptr,
       "(|(uid=bob)(uid=bobby))", 1},
      {"a password set, its answer dropped", {"user", "edit", "ann", "--password-stdin"},
       "ann-pw-2\n", LdapOp::kExtended, "uid=ann,", Cut::Mode::kDropAnswer, -26,
       "cannot change user 'ann' (password) for certain: the directory's answer was lost, and "
       "the change may have been made",
       "(uid=ann)", 1},
  };
  for (const auto& c : cases) {
    Cut cut;
    cut.op = c.op;
    cut.containing = c.containing;
    cut.mode = c.mode;
    proxy_->arm(cut);
    const int cutsBefore = proxy_->cutsMade();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--realm", realm_});
    const Outcome r = runJson(args, c.input, kShortTimeouts);
    EXPECT_EQ(cutsBefore + 1, proxy_->cutsMade()) << c.what;
    EXPECT_EQ(c.result, r.reply["result"]) << c.what << ": " << r.out;
    if (c.says != nullptr) {
      EXPECT_THAT(r.reply["message"].get<std::string>(), HasSubstr(c.says)) << c.what;
    }
    EXPECT_EQ(c.entries, count(c.filter)) << c.what;
  }
  EXPECT_EQ(1u, count("(uid=bobby)"));
  // Both lost answers were made: the add with its password, then the new password.
  EXPECT_FALSE(authenticates("ann", "ann-pw"));
  EXPECT_TRUE(authenticates("ann", "ann-pw-2"));
}

// The server stops after it made the change and before its answer reached qorauth: nothing can
// be read back, so the answer says that the change may have been made, and it was.
TEST_F(LostAnswerTest, AServerStoppedBetweenTheChangeAndItsAnswerLeavesItUncertain) {
  Cut cut;
  cut.op = LdapOp::kAdd;
  cut.containing = "uid=dan,";
  cut.mode = Cut::Mode::kDropAnswer;
  cut.onCut = [this] { slapd_->stop(); };
  proxy_->arm(cut);
  const Outcome r =
      runJson({"user", "add", "dan", "--realm", realm_, "--password-stdin"}, "dan-pw\n",
              kShortTimeouts);
  ASSERT_EQ(1, proxy_->cutsMade());
  EXPECT_EQ(-26, r.reply["result"]) << r.out;
  EXPECT_THAT(r.reply["message"].get<std::string>(),
              AllOf(HasSubstr("cannot add user 'dan' for certain"),
                    HasSubstr("may have been made"), HasSubstr("uid=dan,ou=people,"),
                    HasSubstr("reading the entry back could not tell")));
  EXPECT_EQ(1, r.status);
  slapd_->restart();
  EXPECT_EQ(1u, count("(uid=dan)"));
}

}  // namespace
