// Accounts at the edges of what the account databases hold, end to end through qorauth: names
// with "@", names longer than the usual buffers, and entries far larger than usual. Each test
// makes its own passwd, group, passdb and PAM service in its folder.
#include <gmock/gmock.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/host/host_fixture.h"

namespace {

using ::testing::HasSubstr;

const std::string kLongName(200, 'l');

class AccountEdges : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    std::string members;
    for (int i = 0; i < 9000; ++i) members += "filler" + std::to_string(10000 + i) + ",";
    members += "member";  // about 110 KB in one group entry
    write("passwd", "root:x:0:0:root:/root:/bin/sh\n"
                    "mail@box:x:2001:100:Mail box:/home/mail:/bin/sh\n" +
                        kLongName + ":x:2002:100:Long name:/home/long:/bin/sh\n" +
                        "member:x:2003:100:Member of huge:/home/member:/bin/sh\n" +
                        "wide:x:2004:100:" + std::string(20000, 'g') + ":/home/wide:/bin/sh\n");
    write("group", "root:x:0:\nstaff:x:100:\nhuge:x:3000:" + members + "\n");
    write("passdb", "mail@box:mail-secret:qor-agent\n");
    std::filesystem::create_directory(folder_ / "pam.d");
    const std::string passdb = (folder_ / "passdb").string();
    write("pam.d/qor-agent", std::string("auth required ") + QOR_PAM_MATRIX + " passdb=" + passdb +
                                 "\naccount required " + QOR_PAM_MATRIX + " passdb=" + passdb +
                                 "\n");
    env_ = {"NSS_WRAPPER_PASSWD=" + (folder_ / "passwd").string(),
            "NSS_WRAPPER_GROUP=" + (folder_ / "group").string(),
            "PAM_WRAPPER_SERVICE_DIR=" + (folder_ / "pam.d").string()};
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  QorauthRun edge(std::vector<std::string> args, const std::string& input = "",
                  std::vector<std::string> extra = {}) {
    args.insert(args.begin(), {"--config", config_});
    extra.insert(extra.end(), env_.begin(), env_.end());
    return runQorauth(args, input, extra);
  }

  void grant(uint32_t whoTag, const std::string& who) {
    std::unique_ptr<QORMessage> message;
    ASSERT_EQ(QORMessage::loadFromFile(config_, &message), 0);
    auto it = message->createIterator();
    ASSERT_EQ(it->enterChild(qor_tag::kAgentSection), 0);
    if (it->enterChild(qor_tag::kRightsSection) != 0) it->addChild(qor_tag::kRightsSection);
    it->addChild(qor_tag::kRightsGrant);
    it->writeString(whoTag, who);
    it->writeInt(qor_tag::kRightsNumber, 45);
    it.reset();
    ASSERT_EQ(message->saveToFile(config_), 0);
  }

  std::vector<std::string> env_;
};

// An "@" suffix is a domain only when it names this host; otherwise the whole text is the name.
TEST_F(AccountEdges, NamesWithAnAtResolveAndAuthenticate) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"sid", "mail@box"}, 0, "S-1-22-1-2001\n"},
      {{"sid", "mail@box@testhost"}, 0, "S-1-22-1-2001\n"},
      {{"sid", "mail@box@TESTHOST"}, 0, "S-1-22-1-2001\n"},
      {{"sid", "mail@elsewhere"}, 1, ""},
      {{"sid", "box\\mail"}, 1, ""},
      {{"name", "S-1-22-1-2001"}, 0, "mail@box"},
  };
  for (const auto& c : cases) {
    const QorauthRun r = edge(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args[1];
  }
  EXPECT_EQ(edge({"authenticate", "mail@box", "--password-stdin"}, "mail-secret\n").status, 0);
  EXPECT_EQ(edge({"authenticate", "mail@box", "--password-stdin"}, "wrong\n").status, 1);
  // A member text splits at its last "@" only: x@y in a realm that the registry does not hold.
  const QorauthRun member =
      edge({"--json", "group", "add-member", "staff", "x@y@00000000-0000-0000-0000-0000000000aa"});
  EXPECT_THAT(member.out, HasSubstr("\"result\": -9")) << member.out << member.err;
}

TEST_F(AccountEdges, LongNamesResolveBothWays) {
  QorauthRun r = edge({"name", "S-1-22-1-2002"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(kLongName));
  r = edge({"sid", kLongName});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "S-1-22-1-2002\n");
}

TEST_F(AccountEdges, LargeEntriesAreReadWhole) {
  const QorauthRun listed = edge({"groups", "huge"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("member"));
  EXPECT_THAT(listed.out, HasSubstr("filler18999"));
  // Rights granted to the group reach its members, and those granted to a user with a long
  // entry reach the user.
  grant(qor_tag::kRightsGroup, "huge");
  grant(qor_tag::kRightsUser, "wide");
  for (const char* uid : {"QORAUTH_CLIENT_UID=2003", "QORAUTH_CLIENT_UID=2004"}) {
    const QorauthRun r = edge({"sid", "mail@box"}, "", {uid});
    EXPECT_EQ(r.status, 0) << uid << ": " << r.err;
  }
}

}  // namespace
