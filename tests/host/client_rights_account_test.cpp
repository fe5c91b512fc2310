// Rights grants of the configuration as qorauth reads them for a client other than root: names
// match exactly, and a grant that is not wholly well formed grants nothing.
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/messages/message_tags.h"
#include "tests/host/host_fixture.h"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ClientRights : public HostFolderTest {
 protected:
  // Replaces the rights section by one grant that `fill` writes (cursor on the grant).
  void grantOnly(const std::function<void(QORMessageIterator&)>& fill) {
    std::unique_ptr<QORMessage> message;
    ASSERT_EQ(QORMessage::loadFromFile(config_, &message), 0);
    auto it = message->createIterator();
    ASSERT_EQ(it->enterChild(qor_tag::kAgentSection), 0);
    while (it->enterChild(qor_tag::kRightsSection) == 0) it->removeCurrent();
    it->addChild(qor_tag::kRightsSection);
    it->addChild(qor_tag::kRightsGrant);
    fill(*it);
    it.reset();
    ASSERT_EQ(message->saveToFile(config_), 0);
  }

  int sidAsJdoe() {
    return runQorauth({"--config", config_, "sid", "bob"}, "", {"QORAUTH_CLIENT_UID=1000"})
        .status;
  }
};

TEST_F(ClientRights, GrantsMatchNamesExactlyAndMalformedOnesGrantNothing) {
  ASSERT_EQ(run({"realms", "list"}).status, 0);
  const struct {
    const char* what;
    std::function<void(QORMessageIterator&)> fill;
    int status;
  } cases[] = {
      {"to jdoe", [](QORMessageIterator& g) { g.writeString(qor_tag::kRightsUser, "jdoe");
                                              g.writeInt(qor_tag::kRightsNumber, 45); }, 0},
      {"to JDOE", [](QORMessageIterator& g) { g.writeString(qor_tag::kRightsUser, "JDOE");
                                              g.writeInt(qor_tag::kRightsNumber, 45); }, 1},
      {"to group STAFF", [](QORMessageIterator& g) { g.writeString(qor_tag::kRightsGroup, "STAFF");
                                                     g.writeInt(qor_tag::kRightsNumber, 45); }, 1},
      {"to group staff", [](QORMessageIterator& g) { g.writeString(qor_tag::kRightsGroup, "staff");
                                                     g.writeInt(qor_tag::kRightsNumber, 45); }, 0},
      {"with a right as text", [](QORMessageIterator& g) {
         g.writeString(qor_tag::kRightsUser, "jdoe");
         g.writeInt(qor_tag::kRightsNumber, 45);
         g.writeString(qor_tag::kRightsNumber, "47"); }, 1},
      {"with right 0", [](QORMessageIterator& g) {
         g.writeString(qor_tag::kRightsUser, "jdoe");
         g.writeInt(qor_tag::kRightsNumber, 45);
         g.writeInt(qor_tag::kRightsNumber, 0); }, 1},
      {"with a right past int", [](QORMessageIterator& g) {
         g.writeString(qor_tag::kRightsUser, "jdoe");
         g.writeInt(qor_tag::kRightsNumber, 45);
         g.writeInt(qor_tag::kRightsNumber, 2147483648LL); }, 1},
      {"with an unknown line", [](QORMessageIterator& g) {
         g.writeString(qor_tag::kRightsUser, "jdoe");
         g.writeInt(qor_tag::kRightsNumber, 45);
         g.writeString(9999, "x"); }, 1},
  };
  for (const auto& c : cases) {
    grantOnly(c.fill);
    EXPECT_EQ(sidAsJdoe(), c.status) << c.what;
  }
}

// A client without the right to change realms is refused for that, with 414, also where it could
// not take the configuration's lock (the lock file here is a folder, which no one can open as
// a file, root included); one that holds the right still takes the lock before it edits.
TEST_F(ClientRights, AnEditWithoutTheRightIsRefusedByTheRightNotByTheLock) {
  const QorauthRun added =
      run({"realms", "add", "--name", "Lab", "--directory", "ldap://lab.test", "--number", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = added.out.substr(0, added.out.find('\n'));
  const std::string lockFile = config_ + ".lock";
  std::filesystem::remove(lockFile);
  ASSERT_TRUE(std::filesystem::create_directory(lockFile));
  const auto asJdoe = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_, "--json"});
    return runQorauth(args, "", {"QORAUTH_CLIENT_UID=1000"});
  };
  const struct {
    std::vector<std::string> args;
    const char* refusedFor;
  } edits[] = {
      {{"realms", "add", "--name", "Other", "--directory", "ldap://other.test", "--number", "1"},
       "right 14"},
      {{"realms", "set", id, "--name", "Renamed"}, "right 13"},  // it reads the record first
      {{"realms", "del", id}, "right 14"},
  };
  for (const auto& edit : edits) {
    const QorauthRun r = asJdoe(edit.args);
    EXPECT_EQ(r.status, 1) << edit.args[1] << ": " << r.err;
    const json reply = json::parse(r.out);
    EXPECT_EQ(reply["result"], 414) << edit.args[1] << ": " << reply.dump();
    EXPECT_THAT(reply["message"].get<std::string>(), HasSubstr(edit.refusedFor)) << edit.args[1];
  }
  EXPECT_THAT(configuredRealmIds(), ElementsAre(id));

  grantOnly([](QORMessageIterator& g) {
    g.writeString(qor_tag::kRightsUser, "jdoe");
    g.writeInt(qor_tag::kRightsNumber, 14);
  });
  const QorauthRun locked = asJdoe({"realms", "del", id});
  EXPECT_EQ(json::parse(locked.out)["result"], -8) << locked.err;
  EXPECT_THAT(locked.err, HasSubstr(lockFile));
  std::filesystem::remove(lockFile);
  EXPECT_EQ(asJdoe({"realms", "del", id}).status, 0);
  EXPECT_THAT(configuredRealmIds(), testing::IsEmpty());
}

}  // namespace
