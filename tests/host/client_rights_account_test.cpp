// Rights grants of the configuration as qorauth reads them for a client other than root: names
// match exactly, and a grant that is not wholly well formed grants nothing.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/messages/message_tags.h"
#include "tests/host/host_fixture.h"

namespace {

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

}  // namespace
