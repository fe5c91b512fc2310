// A process killed in the middle of realm edits leaves a configuration file that parses and
// holds a whole realm list: the one before the edit in flight or the one after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "realms/realms_manager.h"
#include "tests/realms/realm_test_support.h"

namespace {

// The editor numbers its realms; each edit either appends the next number or removes the
// lowest, so every list it ever stores is a run of consecutive numbers in file order.
constexpr int kFirstRealms = 3;
constexpr int kMaxRealms = 5;

// Parses a realm name written by the editor; -1 for anything else.
long realmNumber(const QORRealm& realm) {
  if (realm.name.empty() || realm.name.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stol(realm.name);
}

// The child: loads the file like a fresh agent would and edits until it is killed.
[[noreturn]] void runEditor() {
  QORConfiguration::resetLocalConfig();
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  for (int edit = 0; edit < 100000; ++edit) {
    QORRealmList list;
    registry.getRealmList(&list);
    boost::shared_ptr<QORRealm> lowest;
    long highest = -1;
    int count = 0;
    for (const auto& realm : list) {
      long number = realmNumber(*realm);
      if (number < 0) continue;
      ++count;
      if (!lowest || number < realmNumber(*lowest)) lowest = realm;
      if (number > highest) highest = number;
    }
    int rc = count >= kMaxRealms
                 ? registry.delRealm(lowest->id)
                 : registry.addRealm(plainRealm(QORGUID(), std::to_string(highest + 1)), "");
    if (rc != 0) _exit(2);
  }
  _exit(0);
}

using CrashSafetyTest = RealmRegistryTest;

TEST_F(CrashSafetyTest, KilledEditorLeavesAWholeRealmList) {
  QORRealmList first;
  for (int i = 0; i < kFirstRealms; ++i) first.push_back(plainRealm(newId(), std::to_string(i)));
  install(*makeConfig(first, withBuiltin(QORRealm::systemRealmID)));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(500, 12000);  // microseconds
  long lastHighest = kFirstRealms - 1;
  // Forty kills at least, and more while the editor has not got its edits through: a slow
  // machine (a sanitizer build beside other tests) starts and edits more slowly, and a kill
  // that falls before the first edit checks nothing.
  for (int round = 0; round < 40 || (lastHighest <= kFirstRealms + 5 && round < 400); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) runEditor();
    usleep(pause(random));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "the editor failed an edit";

    std::unique_ptr<QORMessage> message;
    ASSERT_EQ(QORMessage::loadFromFile(path_, &message), 0) << readFile(path_);
    QORRealmList realms = realmsIn(*message);
    ASSERT_GE(realms.size(), static_cast<size_t>(kFirstRealms));
    ASSERT_LE(realms.size(), static_cast<size_t>(kMaxRealms));
    for (size_t i = 0; i < realms.size(); ++i) {
      ASSERT_EQ(realmNumber(*realms[i]), realmNumber(*realms[0]) + static_cast<long>(i))
          << readFile(path_);
      ASSERT_TRUE(realms[i]->id.isValid());
    }
    lastHighest = realmNumber(*realms.back());

    // The same file loads as a whole into a registry.
    QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
    EXPECT_EQ(registry.reconfigure(std::move(message)), 0);
  }
  // The editor got edits through, so the kills fell among them.
  EXPECT_GT(lastHighest, kFirstRealms + 5);
}

}  // namespace
