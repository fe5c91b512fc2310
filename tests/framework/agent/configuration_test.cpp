// The agent configuration: where it lives, loading it, storing it by safe replacement, the
// environments it describes and handing it to the agent.
#include "framework/agent/configuration.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/agent/environment.h"
#include "framework/base/error.h"
#include "framework/requests/handles.h"
#include "framework/base/log.h"
#include "framework/messages/message_tags.h"
#include "framework/requests/request_error.h"
#include "framework/requests/system_agent.h"
#include "tests/support/temp_dir.h"

namespace {

// kParentId is only ever named as a parent: no environment entry carries it as its own id.
const QORGUID kLocalId(0x1111, 0x1);
const QORGUID kHostedId(0x2222, 0x2);
const QORGUID kParentId(0x3333, 0x3);

// Collects log lines while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the destructor has to put the previous sink back
  // before the lines go away. Keeping the previous one also lets captures nest.
  LogCapture() { previous_ = Logger::setSink([this](const std::string& l) { lines.push_back(l); }); }
  ~LogCapture() { Logger::setSink(previous_); }
  bool contains(const std::string& piece) const {
    for (const auto& l : lines) {
      if (l.find(piece) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;

 private:
  Logger::Sink previous_;
};

// 1307 { 1101 local id, 1102 { 1103 good, 1103 without id, 1103 with a bad parent } }
std::unique_ptr<QORMessage> agentConfig() {
  // addChild moves the iterator into the new element, so what follows is written inside it until
  // up() steps back out.
  auto m = std::make_unique<QORMessage>();
  auto it = m->createIterator();
  it->addChild(qor_tag::kAgentSection);
  QORGUID::Writer::write(*it, qor_tag::kLocalEnvironmentId, kLocalId);
  it->addChild(qor_tag::kEnvironmentList);
  it->addChild(qor_tag::kEnvironment);
  QORGUID::Writer::write(*it, qor_tag::kEnvironmentId, kHostedId);
  QORGUID::Writer::write(*it, qor_tag::kEnvironmentParentId, kParentId);
  it->writeString(qor_tag::kEnvironmentHostname, "guest1");
  // Back to the list, so that the next environment becomes a sibling of this one and not its
  // child.
  it->up();
  it->addChild(qor_tag::kEnvironment);
  it->writeString(qor_tag::kEnvironmentHostname, "no-id");
  it->up();
  it->addChild(qor_tag::kEnvironment);
  QORGUID::Writer::write(*it, qor_tag::kEnvironmentId, QORGUID(0x4444, 0x4));
  // Written by hand because the GUID writer takes a QORGUID and could not produce text that fails
  // to parse. The environment's own id is valid, which leaves the parent as the only reason to
  // skip it.
  it->addChild(qor_tag::kEnvironmentParentId);
  it->setValue("guid", "not-a-guid");
  return m;
}

// Gives each test its own folder and points the process-wide path at it. The reset in SetUp makes
// the next access load from that path; the null message set in TearDown replaces whatever the test
// left as the local configuration.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("agent.xml");
    setConfigurationFile(path_);
    QORConfiguration::resetLocalConfig();
  }
  void TearDown() override { QORConfiguration::setLocalMessage(nullptr); }

  TempDir dir_;
  std::string path_;
};

// Runs first: later tests set the path for the whole process.
TEST(ConfigurationPath, HostSettingThenEnvironmentThenDefault) {
  ::unsetenv("QOR_AGENT_CONFIG");
  EXPECT_EQ(getConfigurationFile(), "/etc/qor-agent/agent.xml");
  ::setenv("QOR_AGENT_CONFIG", "/srv/agent.xml", 1);
  EXPECT_EQ(getConfigurationFile(), "/srv/agent.xml");
  setConfigurationFile("/opt/host.xml");
  // The variable still holds /srv/agent.xml here, so this shows the host's setting winning over it
  // and not merely filling a gap.
  EXPECT_EQ(getConfigurationFile(), "/opt/host.xml");
  ::unsetenv("QOR_AGENT_CONFIG");
}

TEST_F(ConfigurationTest, MissingOrBadFileGivesNoMessageAndLogsWhy) {
  {
    LogCapture log;
    // Loading happens inside a getter, so its failure goes to the log and must leave the caller's
    // error text as it was.
    setErrorMessage("caller's text");
    EXPECT_EQ(QORConfiguration::getLocalConfig().getMessage(), nullptr);
    EXPECT_TRUE(log.contains("agent.xml")) << (log.lines.empty() ? "" : log.lines[0]);
    EXPECT_EQ(getErrorMessage(), "caller's text");
    EXPECT_EQ(QORConfiguration::getLocalConfig().getLocalEID(), QOREID::EID_INVALID);
    EXPECT_FALSE(envCache());
  }
  // Neither element is closed, so the file exists but cannot be parsed. The reset is what makes
  // the next access try the path again.
  writeFile(path_, "<qor-message><e tag=\"1307\">");
  QORConfiguration::resetLocalConfig();
  LogCapture log;
  EXPECT_EQ(QORConfiguration::getLocalConfig().getMessage(), nullptr);
  EXPECT_TRUE(log.contains("not well-formed"));
}

TEST_F(ConfigurationTest, LoadsTheFileOnceUntilReset) {
  ASSERT_EQ(agentConfig()->saveToFile(path_), 0);
  QORConfiguration& local = QORConfiguration::getLocalConfig();
  ASSERT_NE(local.getMessage(), nullptr);
  EXPECT_EQ(local.getLocalEID(), QOREID(kLocalId));

  // An empty message has no local id. Had the file been reread before the reset, the id would
  // already have turned into EID_INVALID.
  QORMessage other;
  ASSERT_EQ(other.saveToFile(path_), 0);
  EXPECT_EQ(QORConfiguration::getLocalConfig().getLocalEID(), QOREID(kLocalId));  // not reread
  QORConfiguration::resetLocalConfig();
  ASSERT_NE(QORConfiguration::getLocalConfig().getMessage(), nullptr);
  EXPECT_EQ(QORConfiguration::getLocalConfig().getLocalEID(), QOREID::EID_INVALID);
}

TEST_F(ConfigurationTest, SetMessageWinsOverTheFileWithoutReadingIt) {
  ASSERT_EQ(agentConfig()->saveToFile(path_), 0);
  auto set = std::make_unique<QORMessage>();
  // Taken before the move, which hands over ownership but leaves the message at the same address,
  // so the pointers can be compared.
  const QORMessage* setPtr = set.get();
  LogCapture log;
  QORConfiguration::setLocalMessage(std::move(set));
  EXPECT_EQ(QORConfiguration::getLocalConfig().getMessage(), setPtr);
  EXPECT_EQ(QORConfiguration::getLocalConfig().getLocalEID(), QOREID::EID_INVALID);
  // Null counts as a set value too: the valid file on disk is not used as a fallback, and the
  // empty log shows that no load failed on the way.
  QORConfiguration::setLocalMessage(nullptr);
  EXPECT_EQ(QORConfiguration::getLocalConfig().getMessage(), nullptr);
  EXPECT_TRUE(log.lines.empty());
}

// A request pins the snapshot it started with: the configuration that another thread sets
// meanwhile is what the next request reads, never a part of this one.
TEST_F(ConfigurationTest, APinnedSnapshotIsWhatItsThreadReadsWhateverIsSetMeanwhile) {
  const QORConfiguration::Snapshot before(agentConfig());
  QORConfiguration::setLocalSnapshot(before);
  const QORConfiguration::Snapshot after(std::make_unique<QORMessage>());
  {
    // The pin applies to the thread that made it. Setting the local snapshot still succeeds, but
    // this thread keeps reading the pinned one while the helper thread sees the new one.
    QORConfigurationPin pin(QORConfiguration::localSnapshot());
    QORConfiguration::setLocalSnapshot(after);
    EXPECT_EQ(QORConfiguration::localSnapshot(), before);
    QORConfiguration::Snapshot seenElsewhere;
    std::thread([&] { seenElsewhere = QORConfiguration::localSnapshot(); }).join();
    EXPECT_EQ(seenElsewhere, after);
    {
      // An empty snapshot can be pinned as well and hides the outer pin until the inner scope
      // ends. The braces matter: with parentheses the line would declare a function.
      QORConfigurationPin none{QORConfiguration::Snapshot()};
      EXPECT_FALSE(QORConfiguration::localSnapshot());
    }
    EXPECT_EQ(QORConfiguration::localSnapshot(), before);
  }
  EXPECT_EQ(QORConfiguration::localSnapshot(), after);
  EXPECT_EQ(QORConfiguration::getLocalConfig().getMessage(), after.get());
}

TEST_F(ConfigurationTest, WrappedMessageStaysTheCallers) {
  auto message = agentConfig();
  {
    QORConfiguration wrapped(message.get());
    EXPECT_EQ(wrapped.getMessage(), message.get());
    EXPECT_EQ(wrapped.getLocalEID(), QOREID(kLocalId));
  }
  // The wrapper is gone by now; had it owned the message, this would read freed memory.
  EXPECT_EQ(message->createIterator()->enterChild(qor_tag::kAgentSection), 0);  // still alive

  auto bad = std::make_unique<QORMessage>();
  auto it = bad->createIterator();
  it->addChild(qor_tag::kAgentSection);
  it->addChild(qor_tag::kLocalEnvironmentId);
  it->setValue("guid", "zz");
  setErrorMessage("kept");
  // An id that does not parse reads the same as a missing one, and the caller's error text
  // survives the failed parse.
  EXPECT_EQ(QORConfiguration(bad.get()).getLocalEID(), QOREID::EID_INVALID);
  EXPECT_EQ(getErrorMessage(), "kept");
}

TEST_F(ConfigurationTest, EnvironmentsComeFromTheLocalMessage) {
  QORConfiguration::setLocalMessage(agentConfig());
  auto cache = envCache();
  ASSERT_TRUE(cache);
  auto local = cache->getEnvCopy(QOREID(kLocalId));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->getParentEID(), QOREID::EID_INVALID);
  QOROptionalProperty<std::string> hostname;
  EXPECT_EQ(local->getConfig().getHostname(&hostname), 0);
  EXPECT_TRUE(hostname.isPresent());
  // The configuration gives no hostname for the local id, so the name comes from the machine
  // itself.
  EXPECT_EQ(hostname.get(), getMachineHostname());

  auto hosted = cache->getEnvCopy(QOREID(kHostedId));
  ASSERT_TRUE(hosted);
  // The parent is reported as configured although the cache has no environment with that id.
  EXPECT_EQ(hosted->getParentEID(), QOREID(kParentId));
  EXPECT_EQ(hosted->getConfig().hostname.get(), "guest1");
  EXPECT_FALSE(cache->getEnvCopy(QOREID(QORGUID(0x4444, 0x4))));  // bad parent: skipped
  EXPECT_FALSE(cache->getEnvCopy(QOREID::EID_INVALID));

  // A copy is a copy; the cache keeps its own.
  hosted->config.hostname = std::string("changed");
  EXPECT_EQ(cache->getEnvCopy(QOREID(kHostedId))->getConfig().hostname.get(), "guest1");

  QORConfiguration::setLocalMessage(nullptr);
  EXPECT_FALSE(envCache());
  EXPECT_TRUE(cache->getEnvCopy(QOREID(kLocalId)));  // an old cache stays usable
}

TEST(MachineHostname, IsTheShortName) {
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut short.
  char full[256] = {};
  ASSERT_EQ(::gethostname(full, sizeof(full) - 1), 0);
  const std::string name = getMachineHostname();
  // For build.example the expected name is build. Without a dot find gives npos, and substr then
  // keeps the whole name.
  EXPECT_EQ(name, std::string(full).substr(0, std::string(full).find('.')));
  EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST_F(ConfigurationTest, SaveReplacesTheFileAndKeepsItsMode) {
  writeFile(path_, "old");
  ::chmod(path_.c_str(), 0640);
  auto message = agentConfig();
  ASSERT_EQ(saveMessageToConfigurationFile(*message), 0) << getErrorMessage();
  EXPECT_EQ(readFile(path_), message->toXml());
  EXPECT_EQ(fileMode(path_), 0640u);
  // The lock file stays behind after a successful save; a temporary file must not.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"agent.xml", "agent.xml.lock"}));
}

TEST_F(ConfigurationTest, FailedSaveLeavesTargetAndNoTemporaryFile) {
  const std::string before = "<qor-message/>\n";
  writeFile(path_, before);
  QORMessage unsavable;  // a NUL in a text value cannot be written
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end after a.
  unsavable.createIterator()->writeString(1, std::string("a\0b", 3));
  LogCapture log;
  EXPECT_EQ(saveMessageToConfigurationFile(unsavable), -1);
  EXPECT_EQ(getErrorMessage(), "Couldn't save Tessark configuration");
  EXPECT_TRUE(log.contains("NUL"));  // the reason is not lost
  EXPECT_EQ(readFile(path_), before);
  // No lock file appears either, so a message that cannot be written fails before the lock is
  // created.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"agent.xml"});

  // The move fails: the target is a folder.
  const std::string folder = dir_.file("as-folder");
  // A regular file cannot be renamed over a folder, so the save gets as far as its last step. The
  // lock remains, but the temporary file has to be removed.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  setConfigurationFile(folder);
  EXPECT_EQ(saveMessageToConfigurationFile(*agentConfig()), -1);
  EXPECT_EQ(getErrorMessage(), "Couldn't save Tessark configuration");
  EXPECT_EQ((std::vector<std::string>{"agent.xml", "as-folder", "as-folder.lock"}),
            dir_.entries());

  // No temporary name: the folder does not exist.
  setConfigurationFile(dir_.file("missing/agent.xml"));
  EXPECT_EQ(saveMessageToConfigurationFile(*agentConfig()), -1);
  EXPECT_EQ(getErrorMessage(), "Couldn't save Tessark configuration");
}

// Fails with a text of its own, so the test can tell the agent's error from one made by
// QORSystemAgent.
class RefusingAgent : public QORAccessProviderPrototype {
 public:
  int setConfiguration(const QORConfiguration&) override {
    setLastErrorData(QORRequestErrorData(-1, "agent says no"));
    return -1;
  }
};

TEST_F(ConfigurationTest, SystemAgentHandsTheConfigurationToItsAgent) {
  auto message = agentConfig();
  QORConfiguration configuration(message.get());

  // Without an agent the call is answered by QORSystemAgent itself, with its own text.
  EXPECT_EQ(QORSystemAgent(QOREID::EID_INVALID, nullptr).setConfiguration(configuration), -1);
  EXPECT_EQ(getLastErrorData().getText(), "No agent to take the configuration");

  QORAccessProviderPtr refusing(new RefusingAgent());
  // The agent's code and text come back unchanged, not replaced by a general message.
  EXPECT_EQ(QORSystemAgent(QOREID::EID_INVALID, refusing).setConfiguration(configuration), -1);
  EXPECT_EQ(getLastErrorData().getText(), "agent says no");

  // The host's own agent stores it into the configuration file.
  QORAccessProviderPtr own(new QORAccessProviderPrototype());
  ASSERT_EQ(QORSystemAgent(QOREID::EID_INVALID, own).setConfiguration(configuration), 0);
  EXPECT_EQ(readFile(path_), message->toXml());

  // A configuration that wraps no message has nothing to store: it is refused with an error that
  // has both code and text.
  EXPECT_EQ(own->setConfiguration(QORConfiguration(nullptr)), -1);
  EXPECT_EQ(getLastErrorData().getCode(), -1);
  EXPECT_FALSE(getLastErrorData().getText().empty());

  // A failed save reaches the caller as request error data too, with the same text that the save
  // function sets as error message.
  setConfigurationFile(dir_.file("missing/agent.xml"));
  EXPECT_EQ(own->setConfiguration(configuration), -1);
  EXPECT_EQ(getLastErrorData().getText(), "Couldn't save Tessark configuration");
}

}  // namespace
