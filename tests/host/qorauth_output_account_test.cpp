// What qorauth prints: replies byte for byte against tests/fixtures/replies/, account text
// escaped for people, and exactly one JSON object on standard output whatever fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/host/qorauth_runner.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// QOR_FIXTURES must be set before the tests run: getenv gives null for an unset variable, and a
// std::string cannot be built from null.
std::string fixture(const std::string& name) {
  return std::string(std::getenv("QOR_FIXTURES")) + "/" + name;
}

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// so a missing fixture shows up as a mismatch with the reply rather than as an error of its own.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a temporary folder of its own, so configuration and secrets written by one test
// are not seen by another.
class QorauthOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorauth-out-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer; only after it succeeds
    // does pattern hold the real path.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // test.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Puts the test's own configuration ahead of the caller's arguments: {"--json", "users"} becomes
  // --config <folder>/agent.xml --json users. Tests that need another configuration path call
  // runQorauth directly.
  QorauthRun run(std::vector<std::string> args, const std::string& input = "",
                 const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"--config", (folder_ / "agent.xml").string()});
    return runQorauth(args, input, env);
  }

  std::filesystem::path folder_;
};

TEST_F(QorauthOutputTest, RepliesMatchTheFixtureByteForByte) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  const Case cases[] = {
      {{"--json", "users", "--all-attrs"}, "replies/users-all-attrs.json"},
      {{"--json", "groups", "--all-attrs"}, "replies/groups-all-attrs.json"},
      {{"--json", "users"}, "replies/users.json"},
      {{"--json", "groups", "--attrs", "objectSid,cn"}, "replies/groups-objectsid-cn.json"},
      {{"users", "--all-attrs"}, "replies/users-all-attrs.txt"},
      {{"groups", "--all-attrs"}, "replies/groups-all-attrs.txt"},
  };
  for (const Case& c : cases) {
    // The cases share one agent.xml, since the folder lasts for the whole test.
    const QorauthRun r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.expected << ": " << r.err;
    EXPECT_EQ(r.out, fileText(fixture(c.expected))) << c.expected;
  }
}

TEST_F(QorauthOutputTest, AccountTextIsEscapedForPeopleAndKeptWholeForPrograms) {
  // This entry replaces an inherited NSS_WRAPPER_PASSWD; the rest of the environment stays as it
  // is.
  const std::vector<std::string> env = {"NSS_WRAPPER_PASSWD=" + fixture("passwd-escapes")};
  const QorauthRun plain = run({"users", "mallory", "--attrs", "description"}, "", env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The doubled backslashes stand for visible text: ESC must arrive as the four characters \x1b.
  // The control character U+009B is escaped as its two bytes, and so is the stray byte ff, while
  // the valid é (c3 a9) passes unchanged.
  EXPECT_THAT(plain.out, HasSubstr("Evil \\x1b[31mred\\x1b]0;title\\x07 \\xc2\\x9bC1 "
                                   "\\xffbad\\x7f caf\xc3\xa9\n"));
  // The match above covers one stretch of the output; this rules out a raw control byte anywhere
  // in it.
  for (const char raw : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(plain.out.find(raw), std::string::npos);

  const QorauthRun programs = run({"--json", "users", "mallory", "--attrs", "description"}, "", env);
  ASSERT_EQ(programs.status, 0) << programs.err;
  const json reply = json::parse(programs.out);
  // After parsing, the control characters are back unchanged. Only the byte ff, which is not valid
  // UTF-8, is replaced, by U+FFFD (ef bf bd). The literal is split because a hex escape takes in
  // every hex digit that follows: "\x9bC1" would be read as a single escape.
  EXPECT_EQ(reply["answer"]["principals"][0]["attributes"]["description"][0],
            "Evil \x1b[31mred\x1b]0;title\x07 \xc2\x9b" "C1 \xef\xbf\xbd" "bad\x7f caf\xc3\xa9");

  // Error lines carry text from outside too: a name is refused at input without being shown,
  // a configuration path is shown escaped.
  const QorauthRun refused = run({"users", "no\x1b[2Jbody"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, Not(HasSubstr("\x1b")));
  const std::filesystem::path odd = folder_ / "no\x1b[2Jfile";
  // A directory stands where the configuration file should be, so the command fails and has to
  // name the path.
  std::filesystem::create_directory(odd);
  const QorauthRun missing = runQorauth({"--config", odd.string(), "users"}, "", {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("no\\x1b[2Jfile"));
  EXPECT_THAT(missing.err, Not(HasSubstr("\x1b")));

  // So is an error of the engine that names such a path: here protected storage refuses a store
  // that others may read, and the directory realm that needs its password says why.
  const std::string dirty = (folder_ / "cfg\x1b[2J\x7f" / "agent.xml").string();
  std::filesystem::create_directory(folder_ / "cfg\x1b[2J\x7f");
  // Adding a realm with a password creates the secrets file beside the configuration, which the
  // next step needs.
  const QorauthRun added = runQorauth({"--config", dirty, "realms", "add", "--name", "Corp",
                                       "--directory", "ldap://127.0.0.1/dc=example,dc=test",
                                       "--number", "0", "--login", "cn=reader",
                                       "--password-stdin"},
                                      "reader-secret\n", {});
  ASSERT_EQ(added.status, 0) << added.err;
  // Mode 0644 lets group and others read the store. The call succeeds only if the file exists, so
  // it also proves where the password was kept.
  ASSERT_EQ(chmod((dirty + ".secrets").c_str(), 0644), 0);
  // The first line printed by "realms add" is the id that --realm takes below.
  const std::string id = added.out.substr(0, added.out.find('\n'));
  const QorauthRun engine = runQorauth({"--config", dirty, "sid", "x", "--realm", id}, "", {});
  EXPECT_EQ(engine.status, 1);
  EXPECT_THAT(engine.err, HasSubstr("qorauth: error "));
  EXPECT_THAT(engine.err, HasSubstr("cfg\\x1b[2J\\x7f/agent.xml.secrets"));
  for (const char raw : {'\x1b', '\x7f'}) EXPECT_EQ(engine.err.find(raw), std::string::npos);
}

// An answer that cannot reach its reader (here a full disk) is a failure, not a success.
TEST_F(QorauthOutputTest, AnAnswerThatCannotBeWrittenFails) {
  // With a readable standard output the command succeeds, so the failure of the same command below
  // comes from the write.
  ASSERT_EQ(run({"realms", "list"}).status, 0);
  const std::string config = (folder_ / "agent.xml").string();
  const std::vector<std::vector<std::string>> commands = {
      {"realms", "list"}, {"--json", "users", "--all-attrs"}, {"plugins"}};
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> args = {QORAUTH_BINARY, "--config", config};
    args.insert(args.end(), command.begin(), command.end());
    // runQorauth always connects standard output to a pipe, so this test forks by itself to choose
    // another target.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Opening /dev/full works, but each write to it fails with ENOSPC.
      const int full = open("/dev/full", O_WRONLY);
      const int quiet = open("/dev/null", O_WRONLY);
      // 127 keeps a failed setup apart from the expected status 1. _exit leaves without running
      // the exit handlers or flushing the buffers copied from the test process.
      if (full < 0 || quiet < 0 || dup2(full, 1) < 0 || dup2(quiet, 2) < 0) _exit(127);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must stop
    // the test here.
    ASSERT_TRUE(WIFEXITED(status)) << command.back();
    EXPECT_EQ(WEXITSTATUS(status), 1) << command.back();
  }
}

// Every way to fail prints one object with the code and the reason, and nothing else.
TEST_F(QorauthOutputTest, JsonFailuresPrintExactlyOneObject) {
  ASSERT_EQ(run({"realms", "list"}).status, 0);
  // `status` is the exit status of the process, `result` the code inside the JSON. A request
  // refused before it runs, such as "bogus", gives 2, -1 and an empty answer; one that runs and
  // fails, such as "sid nosuch", gives 1, -5 and {"sid": null}.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    int result;
    json answer;
  };
  const Case cases[] = {
      {"unknown command", {"--json", "bogus"}, {}, 2, -1, json::object()},
      {"bad realm", {"--json", "sid", "jdoe", "--realm", "nowhere"}, {}, 2, -1, json::object()},
      {"no password", {"--json", "authenticate", "jdoe"}, {}, 2, -1, json::object()},
      {"engine error", {"--json", "sid", "nosuch"}, {}, 1, -5, {{"sid", nullptr}}},
      {"failed name", {"--json", "name", "S-1-22-1-4711"}, {}, 1, -5,
       {{"name", nullptr}, {"type", nullptr}}},
      {"failed listing", {"--json", "users", "nosuch"}, {}, 1, -5, {{"principals", nullptr}}},
      {"refused right", {"--json", "realms", "list"}, {"QORAUTH_CLIENT_UID=1000"}, 1, 414,
       {{"realms", nullptr}}},
  };
  for (const Case& c : cases) {
    const QorauthRun r = run(c.args, "", c.env);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    // With exceptions off, bad input gives a discarded value. The parser must consume the whole
    // text, so empty output, a second object or stray text after the first all fail the next
    // check.
    const json reply = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << c.what << ": " << r.out;
    EXPECT_EQ(reply["result"], c.result) << c.what;
    EXPECT_EQ(reply["answer"], c.answer) << c.what;
    EXPECT_FALSE(reply["message"].get<std::string>().empty()) << c.what;
  }

  // A configuration that cannot be made: the request never runs.
  std::ofstream(folder_ / "file") << "not a folder";
  const QorauthRun blocked =
      runQorauth({"--json", "--config", (folder_ / "file" / "agent.xml").string(), "sid", "jdoe"});
  EXPECT_EQ(blocked.status, 1) << blocked.err;
  const json reply = json::parse(blocked.out, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << blocked.out;
  EXPECT_EQ(reply["result"], -8);
  EXPECT_THAT(reply["message"].get<std::string>(), HasSubstr("configuration"));
}

}  // namespace
