// What qorauth does with a configuration path that is not a plain private file: folders,
// devices, FIFOs and links, and a file that other users can change.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/messages/message_tags.h"
#include "tests/host/host_fixture.h"

namespace {

using ::testing::HasSubstr;

class ConfigurationFiles : public HostFolderTest {};

// Each ends with a clear error and exit 1, never a crash, an endless read or a wait.
TEST_F(ConfigurationFiles, PathsThatAreNoRegularFileFailCleanly) {
  const std::string fifo = (folder_ / "fifo.xml").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dangling = (folder_ / "dangling.xml").string();
  ASSERT_EQ(symlink((folder_ / "nothing").c_str(), dangling.c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {folder_.string(), "folder"}, {"/dev/zero", "device"}, {fifo, "FIFO"},
      {dangling, "link"}};
  for (const auto& [path, kind] : cases) {
    const QorauthRun r = runQorauth({"--config", path, "realms", "list"});
    EXPECT_EQ(r.status, 1) << path << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(kind)) << path;
    EXPECT_THAT(r.err, HasSubstr("qorauth: configuration ")) << path;
  }
}

// The link is resolved once: the edit reaches the file it names, and the link stays a link.
TEST_F(ConfigurationFiles, ALinkedConfigurationIsEditedWhereItPoints) {
  ASSERT_EQ(run({"realms", "list"}).status, 0);
  const std::string link = (folder_ / "link.xml").string();
  ASSERT_EQ(symlink(config_.c_str(), link.c_str()), 0);
  const QorauthRun added = runQorauth({"--config", link, "realms", "add", "--name", "Corp",
                                       "--directory", "ldap://d", "--number", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(configuredRealmIds().size(), 1u);
}

TEST_F(ConfigurationFiles, GrantsOfAFileOthersCanChangeAreIgnored) {
  ASSERT_EQ(run({"realms", "list"}).status, 0);
  std::unique_ptr<QORMessage> message;
  ASSERT_EQ(QORMessage::loadFromFile(config_, &message), 0);
  auto it = message->createIterator();
  ASSERT_EQ(it->enterChild(qor_tag::kAgentSection), 0);
  it->addChild(qor_tag::kRightsSection);
  it->addChild(qor_tag::kRightsGrant);
  it->writeString(qor_tag::kRightsUser, "jdoe");
  it->writeInt(qor_tag::kRightsNumber, 45);
  it.reset();
  ASSERT_EQ(message->saveToFile(config_), 0);
  const std::vector<std::string> args = {"--config", config_, "sid", "bob"};
  const std::vector<std::string> asJdoe = {"QORAUTH_CLIENT_UID=1000"};

  ASSERT_EQ(chmod(config_.c_str(), 0600), 0);
  QorauthRun r = runQorauth(args, "", asJdoe);
  EXPECT_EQ(r.status, 0) << r.err;

  ASSERT_EQ(chmod(config_.c_str(), 0666), 0);
  r = runQorauth(args, "", asJdoe);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("can be changed by other users"));
  EXPECT_THAT(r.err, HasSubstr(config_));
  EXPECT_THAT(r.err, HasSubstr("414"));
}

}  // namespace
