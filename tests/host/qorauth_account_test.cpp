// The qorauth program end to end: the built binary against the fixture accounts (nss_wrapper,
// pam_wrapper), each test with a configuration of its own in a fresh temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "framework/security/guid.h"
#include "framework/security/local_sid.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "tests/host/qorauth_runner.h"

namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The system realm's id as text, the form in which JSON answers give a realmId. The commands take
// it wherever they take the word "system", so tests can pass either one.
const std::string kSystem = QORRealm::systemRealmID.toString();
// SIDs of operating system accounts carry the account's number last: S-1-22-1- and the uid for a
// user, S-1-22-2- and the gid for a group. jdoe has uid 1000, so bob, with uid 1002, is
// S-1-22-1-1002.
const char kJdoeSid[] = "S-1-22-1-1000";
// An environment entry that makes a qorauth started by root treat its caller as uid 1000. It has
// an effect for root only; a process that really runs as uid 1000 reports it as ignored.
const char kAsJdoe[] = "QORAUTH_CLIENT_UID=1000";

// Keeps the order of the answer, so a comparison with a whole vector also checks the order of the
// principals. Each principal's "name" is an object whose own "name" holds the text, hence the two
// lookups; at() throws when either is absent, which fails the test there.
std::vector<std::string> principalNames(const json& answer) {
  std::vector<std::string> names;
  for (const json& p : answer.at("principals")) names.push_back(p.at("name").at("name"));
  return names;
}

// For arrays that hold name objects directly, such as memberOf, memberGroups and memberUsers.
// principalNames has one more level to go through, because a principal wraps its name.
std::vector<std::string> nameList(const json& names) {
  std::vector<std::string> result;
  for (const json& n : names) result.push_back(n.at("name"));
  return result;
}

// Reads the bytes unchanged, so that two readings can be compared exactly and a search finds text
// anywhere in the file. A file that cannot be opened reads as empty text.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test an empty folder and the path of a configuration that does not exist yet. The
// first command that needs the configuration makes it; help and usage errors must leave it absent.
// Tests that look at standard error or at the file therefore often run "realms list" first, to
// have the first run's notice out of the way.
class QorauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string and not a temporary. A
    // failure here is fatal and keeps the test's body from running without a folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "qorauth-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
    // Neither the file nor its "agent" folder is made here: qorauth has to make both, and the
    // first-run test checks the modes it gives them.
    config_ = folder_ / "agent" / "agent.xml";
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // turn a finished test into a failure.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // qorauth with this test's configuration.
  QorauthRun run(std::vector<std::string> args, const std::string& input = "",
                 const std::vector<std::string>& env = {}) {
    // The program's own options stand before the command. With runJson, which puts --json in front
    // first, {"sid", "jdoe"} becomes --config PATH --json sid jdoe.
    args.insert(args.begin(), {"--config", config_.string()});
    return runQorauth(args, input, env);
  }

  // The same with --json; the reply object, checked to have the three keys.
  json runJson(std::vector<std::string> args, int* status, const std::string& input = "",
               const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), "--json");
    const QorauthRun r = run(args, input, env);
    *status = r.status;
    // The third argument turns exceptions off: output that is not JSON gives a discarded value,
    // which is reported together with both output streams.
    json reply = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << "not JSON: " << r.out << r.err;
    // An empty object lets the caller go on: its lookups with [] then give null values, and its
    // own checks fail in the ordinary way.
    if (reply.is_discarded()) return json::object();
    EXPECT_TRUE(reply.contains("result") && reply.contains("message") && reply.contains("answer"))
        << reply.dump();
    return reply;
  }

  // Runs a first command so that the configuration exists, then loads it.
  std::unique_ptr<QORMessage> configuration() {
    // An existing configuration is only loaded, never made again, so this can be called repeatedly
    // in a test and sees what earlier commands and grants have left in the file.
    if (!std::filesystem::exists(config_)) {
      EXPECT_EQ(run({"realms", "list"}).status, 0);
    }
    std::unique_ptr<QORMessage> message;
    EXPECT_EQ(QORMessage::loadFromFile(config_.string(), &message), 0);
    return message;
  }

  // Goes from the agent section to the id's element and reads the GUID there; the || chain stops
  // at the first step that fails. The function returns a value, so it cannot use the ASSERT
  // macros, which return nothing; it records a failure and still returns an id.
  QOREID localEnvironment() {
    std::unique_ptr<QORMessage> message = configuration();
    QORGUID id;
    if (!message) return QOREID();
    auto it = message->createIterator();
    if (it->enterChild(qor_tag::kAgentSection) != 0 ||
        it->enterChild(qor_tag::kLocalEnvironmentId) != 0 || QORGUID::Reader::read(*it, &id) != 0) {
      ADD_FAILURE() << "no local environment id";
    }
    return QOREID(id);
  }

  // Adds a rights section granting `rights` to a user (1202) or a group (1203).
  void grant(uint32_t whoTag, const std::string& who, const std::vector<int>& rights) {
    // Loads the file, edits it in memory and saves it whole, so it must not run while a command is
    // changing the same file. An ASSERT that fails here ends only this helper; the calling test
    // goes on and fails in its later checks.
    std::unique_ptr<QORMessage> message = configuration();
    ASSERT_TRUE(message);
    auto it = message->createIterator();
    ASSERT_EQ(it->enterChild(qor_tag::kAgentSection), 0);
    // The section is absent until something is granted, so the first call makes it and later calls
    // enter the one that is there.
    if (it->enterChild(qor_tag::kRightsSection) != 0) it->addChild(qor_tag::kRightsSection);
    // Each call adds a grant of its own beside the earlier ones: one holder, then one number for
    // each right. Granting {45} to jdoe and {13} to wheel leaves jdoe with both, because jdoe
    // belongs to wheel.
    it->addChild(qor_tag::kRightsGrant);
    it->writeString(whoTag, who);
    for (int right : rights) it->writeInt(qor_tag::kRightsNumber, right);
    // The iterator goes before the message is saved, so that none is still open on it at that
    // point.
    it.reset();
    ASSERT_EQ(message->saveToFile(config_.string()), 0);
  }

  // Everything a test's commands write lies below this folder, which is why the search for leaked
  // passwords can walk it as a whole.
  std::filesystem::path folder_;
  std::filesystem::path config_;
};

TEST_F(QorauthTest, FirstRunMakesAPrivateConfigurationWithTheSystemRealmBuiltIn) {
  // Standard output is parsed as it comes while the notice is expected on standard error: the
  // notice must not get into the JSON of a first run.
  QorauthRun first = run({"--json", "realms", "list"});
  ASSERT_EQ(first.status, 0) << first.err;
  json reply = json::parse(first.out);
  EXPECT_EQ(reply["result"], 0);
  EXPECT_EQ(first.err, "qorauth: made " + config_.string() +
                           " (a new agent configuration with the system realm; rights for root "
                           "only)\n");

  struct stat st;
  ASSERT_EQ(stat(config_.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions: 0700 for
  // the folder and 0600 for the file, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::unique_ptr<QORMessage> message = configuration();
  ASSERT_TRUE(message);
  auto it = message->createIterator();
  ASSERT_EQ(it->enterChild(qor_tag::kAgentSection), 0);
  // A step that returns nonzero found no such child and leaves the iterator where it was, so the
  // walk goes on from the agent section below.
  EXPECT_NE(it->enterChild(qor_tag::kRightsSection), 0) << "root's configuration grants nothing";
  // Loads a second copy of the message, so the iterator of this test does not move. The id is kept
  // for the end of the test, where a second run must not have changed it.
  const QOREID environment = localEnvironment();
  EXPECT_TRUE(environment.isValid());
  ASSERT_EQ(it->enterChild(qor_tag::kAuthSection), 0);
  ASSERT_EQ(it->enterChild(qor_tag::kAuthConfig), 0);
  ASSERT_EQ(it->enterChild(qor_tag::kBuiltinRealmId), 0);
  QORGUID builtin;
  ASSERT_EQ(QORGUID::Reader::read(*it, &builtin), 0);
  EXPECT_EQ(builtin, QORRealm::systemRealmID);
  // The iterator stands on the built-in realm's id after the read. The realm list is a sibling of
  // that element, so the walk must go up once before it can enter the list.
  it->up();
  ASSERT_EQ(it->enterChild(qor_tag::kRealmList), 0);
  EXPECT_NE(it->enterFirstChild(), 0) << "the realm list starts empty";

  const json& realms = reply["answer"]["realms"];
  // One realm is listed although the stored list is empty: the system realm comes from the
  // built-in id and not from the list. Its type is 0, and it carries no "directory" key at all,
  // not an empty one.
  ASSERT_EQ(realms.size(), 1u) << reply.dump();
  EXPECT_EQ(realms[0]["id"], kSystem);
  EXPECT_EQ(realms[0]["type"], 0);
  EXPECT_EQ(realms[0]["builtin"], true);
  EXPECT_FALSE(realms[0].contains("directory"));

  // A second run keeps the file: the environment id stays, and nothing more is said.
  const QorauthRun second = run({"realms", "list"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(localEnvironment(), environment);
}

TEST_F(QorauthTest, AuthenticateReadsThePasswordFromStandardInput) {
  int status = 0;
  // No --realm is given, so the automatic realm has to find the account's realm; the check of
  // realmId below shows which one it found. The line end after the password is not part of it.
  json reply = runJson({"authenticate", "jdoe", "--password-stdin"}, &status, "jdoe-secret\n");
  ASSERT_EQ(status, 0) << reply.dump();
  const json& token = reply["answer"]["token"];
  EXPECT_EQ(token["userSid"], kJdoeSid);
  const std::vector<std::string> groups = token["groupSids"];
  // Only these three are required, one primary or supplementary group each; the token may hold
  // further groups without failing the test.
  for (const char* sid : {"S-1-22-2-100", "S-1-22-2-10", "S-1-22-2-29"}) {
    EXPECT_THAT(groups, Contains(sid));
  }
  EXPECT_EQ(token["name"]["name"], "jdoe");
  EXPECT_EQ(token["name"]["realmId"], kSystem) << "the automatic realm found the system realm";

  // The same login with the realm named and a password without a line end: both forms of input
  // must be accepted, and neither output stream may repeat the password.
  const QorauthRun plain =
      run({"authenticate", "jdoe", "--realm", "system", "--password-stdin"}, "jdoe-secret");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr(kJdoeSid));
  EXPECT_THAT(plain.out, HasSubstr("S-1-22-2-29"));
  EXPECT_THAT(plain.out + plain.err, Not(HasSubstr("jdoe-secret")));
}

TEST_F(QorauthTest, TheTerminalIsAskedWithoutEcho) {
  ASSERT_EQ(run({"realms", "list"}).status, 0);  // the first run is not part of this test
  const QorauthRun r = runQorauthOnTerminal(
      {"--config", config_.string(), "authenticate", "jdoe", "--realm", "system"}, "jdoe-secret\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Password for jdoe: "));
  EXPECT_THAT(r.out, HasSubstr(kJdoeSid));
  // What the terminal echoes comes back in the same output as the prompt, so a password typed with
  // echo on would be found here.
  EXPECT_THAT(r.out, Not(HasSubstr("jdoe-secret"))) << "the password was echoed";
}

TEST_F(QorauthTest, WrongPasswordsAndMissingPasswordsFail) {
  int status = 0;
  json reply = runJson({"authenticate", "jdoe", "--password-stdin"}, &status, "wrong\n");
  EXPECT_EQ(status, 1);
  // The same wrong password gives two results. Without a realm the automatic one answers 414,
  // since nobody accepted it; with --realm system the request gives -2 instead, as the plain run
  // below expects.
  EXPECT_EQ(reply["result"], 414) << "no realm accepted the credentials";
  EXPECT_TRUE(reply["answer"].at("token").is_null());  // a failed request answers its keys as null

  const QorauthRun named =
      run({"authenticate", "jdoe", "--realm", "system", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(named.status, 1);
  EXPECT_THAT(named.err, HasSubstr("qorauth: error -2: "));
  EXPECT_TRUE(named.out.empty());

  // No terminal and no --password-stdin, or nothing on standard input: usage errors.
  EXPECT_EQ(run({"authenticate", "jdoe"}).status, 2);
  EXPECT_EQ(run({"authenticate", "jdoe", "--password-stdin"}, "").status, 2);
}

TEST_F(QorauthTest, NamesAndSidsResolveBothWays) {
  int status = 0;
  json reply = runJson({"sid", "jdoe"}, &status);
  ASSERT_EQ(status, 0) << reply.dump();
  EXPECT_EQ(reply["answer"]["sid"], kJdoeSid);
  // The machine's name as the domain leads to the same account as no domain.
  reply = runJson({"sid", "jdoe", "--domain", "TESTHOST"}, &status);
  EXPECT_EQ(reply["answer"]["sid"], kJdoeSid);

  // The way back from a SID also tells what it names: type 2 is a group, as for gid 1101 here, and
  // type 1 is a user, as for jdoe below.
  reply = runJson({"name", "S-1-22-2-1101"}, &status);
  ASSERT_EQ(status, 0) << reply.dump();
  EXPECT_EQ(reply["answer"]["name"]["name"], "operators");
  EXPECT_EQ(reply["answer"]["name"]["realmId"], kSystem);
  EXPECT_EQ(reply["answer"]["type"], 2);
  reply = runJson({"name", kJdoeSid, "--realm", "system"}, &status);
  EXPECT_EQ(reply["answer"]["name"]["name"], "jdoe");
  EXPECT_EQ(reply["answer"]["type"], 1);

  const QorauthRun sid = run({"sid", "jdoe"});
  EXPECT_EQ(sid.status, 0);
  // Plain output is the SID and one line end with nothing around it, so a script can use it as it
  // is.
  EXPECT_EQ(sid.out, std::string(kJdoeSid) + "\n");
  const QorauthRun name = run({"name", "S-1-22-2-1101"});
  EXPECT_EQ(name.status, 0);
  EXPECT_THAT(name.out, HasSubstr("operators"));
  EXPECT_THAT(name.out, HasSubstr("group"));

  const QorauthRun unknown = run({"sid", "nosuchuser"});
  // A name that is well formed but unknown is a failed request with status 1; status 2 is kept for
  // arguments that are wrong in themselves.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("qorauth: error "));
  reply = runJson({"name", "S-1-22-1-4242"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(reply["result"], 0);
}

TEST_F(QorauthTest, UsersAndGroupsByNamePatternAndAll) {
  int status = 0;
  json reply = runJson({"users", "jdoe", "--all-attrs"}, &status);
  ASSERT_EQ(status, 0) << reply.dump();
  ASSERT_EQ(reply["answer"]["principals"].size(), 1u);
  // This refers into reply, so every check that uses it must stand before the next assignment to
  // reply. The same holds for the references "selected" and "operators" below.
  const json& jdoe = reply["answer"]["principals"][0];
  EXPECT_EQ(jdoe["name"]["name"], "jdoe");
  EXPECT_EQ(jdoe["name"]["realmId"], kSystem);
  // Attribute values are arrays even when there is only one, and the SID appears as text.
  EXPECT_EQ(jdoe["attributes"]["objectSid"], json::array({kJdoeSid}));
  EXPECT_EQ(jdoe["attributes"]["description"], json::array({"John Doe"}));
  const std::vector<std::string> memberOf = nameList(jdoe["memberOf"]);
  EXPECT_THAT(memberOf, Contains("wheel"));
  EXPECT_THAT(memberOf, Contains("audio"));

  reply = runJson({"users", "jdoe", "--attrs", "cn"}, &status);
  const json& selected = reply["answer"]["principals"][0]["attributes"];
  EXPECT_TRUE(selected.contains("cn"));
  EXPECT_FALSE(selected.contains("description"));

  reply = runJson({"groups", "operators"}, &status);
  ASSERT_EQ(status, 0);
  const json& operators = reply["answer"]["principals"][0];
  // A group's members are split by kind: the nested group stands in memberGroups and the user in
  // memberUsers. The comparison is exact, so an additional member in the fixture accounts would
  // fail it.
  EXPECT_EQ(nameList(operators["memberGroups"]), std::vector<std::string>{"admins"});
  EXPECT_EQ(nameList(operators["memberUsers"]), std::vector<std::string>{"bob"});

  // The value's letter case is ignored, so ADM* finds "admins". The attribute's name is not
  // treated so: "Name=a*" is a usage error.
  reply = runJson({"groups", "--match", "name=ADM*"}, &status);
  EXPECT_EQ(principalNames(reply["answer"]), std::vector<std::string>{"admins"});
  reply = runJson({"users", "--match", "description=*backup*"}, &status);
  EXPECT_EQ(principalNames(reply["answer"]), (std::vector<std::string>{"carol", "svc-backup"}));
  reply = runJson({"users", "--match", "name=nobody-here*"}, &status);
  // A pattern that matches nothing is a success with an empty list, whereas a plain name that is
  // not found, as in "users nosuch", exits with 1.
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(reply["answer"]["principals"].empty());

  reply = runJson({"users"}, &status);
  EXPECT_THAT(principalNames(reply["answer"]), Contains("Administrator"));
  for (const char* user : {"root", "jdoe", "alice", "bob", "svc-backup", "carol"}) {
    EXPECT_THAT(principalNames(reply["answer"]), Contains(user));
  }

  // --attrs limits the attributes but not the memberships: "wheel" must be shown though only
  // objectSid was asked for.
  const QorauthRun user = run({"users", "jdoe", "--attrs", "objectSid"});
  EXPECT_EQ(user.status, 0);
  EXPECT_THAT(user.out, HasSubstr("jdoe\n"));
  EXPECT_THAT(user.out, HasSubstr(kJdoeSid));
  EXPECT_THAT(user.out, HasSubstr("wheel"));

  const QorauthRun plain = run({"groups", "--match", "name=o*"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_THAT(plain.out, HasSubstr("operators"));
  EXPECT_THAT(plain.out, HasSubstr("memberUsers"));
  EXPECT_THAT(plain.out, HasSubstr("bob"));
}

TEST_F(QorauthTest, TokensAreForTheAgentItselfOnly) {
  // A local SID is built from a number, a kind and this configuration's environment id, so it
  // belongs to this configuration only. The call also makes the configuration if it does not exist
  // yet.
  const QORSID user = QORLocalSID(7, QORLocalSID::kUser, localEnvironment()).getSID();
  const QORSID group0 = QORLocalSID(0, QORLocalSID::kGroup, localEnvironment()).getSID();
  int status = 0;
  json reply = runJson({"token", user.toString()}, &status);
  ASSERT_EQ(status, 0) << reply.dump();
  EXPECT_EQ(reply["answer"]["token"]["userSid"], user.toString());
  const std::vector<std::string> groups = reply["answer"]["token"]["groupSids"];
  EXPECT_THAT(groups, Contains(group0.toString()));
  EXPECT_THAT(groups, Contains("S-1-5-32-545"));
  EXPECT_THAT(run({"token", user.toString()}).out, HasSubstr(user.toString()));

  // An account of the operating system has no token that the engine builds.
  reply = runJson({"token", kJdoeSid}, &status);
  EXPECT_EQ(status, 1);
  // -2 and not 414: root passed the rights check, and the request failed over the SID itself. The
  // next check sends the local SID that root could use and gets 414.
  EXPECT_EQ(reply["result"], -2);

  // Anyone but root starts with its own token, which the request refuses.
  reply = runJson({"token", user.toString()}, &status, "", {kAsJdoe});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(reply["result"], 414);
  EXPECT_TRUE(reply["answer"].at("token").is_null());
}

// Each refusal names the missing right: 45 for "sid", 13 for "realms list" and 47 for
// "authenticate". The test first sees jdoe refused, then adds grants to the file and repeats the
// commands.
TEST_F(QorauthTest, OtherUsersHoldOnlyTheRightsTheConfigurationGrants) {
  int status = 0;
  json reply = runJson({"sid", "bob"}, &status, "", {kAsJdoe});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(reply["result"], 414);
  EXPECT_THAT(reply["message"].get<std::string>(), HasSubstr("right 45"));
  const QorauthRun refused = run({"realms", "list"}, "", {kAsJdoe});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("qorauth: error 414: "));
  EXPECT_THAT(refused.err, HasSubstr("right 13"));

  grant(qor_tag::kRightsUser, "jdoe", {45});
  grant(qor_tag::kRightsGroup, "wheel", {13});  // a supplementary group of jdoe
  // Gives right 47 to bob alone, so the next checks can show that a grant serves its holder and
  // nobody else.
  grant(qor_tag::kRightsUser, "bob", {14, 47});
  reply = runJson({"sid", "bob"}, &status, "", {kAsJdoe});
  EXPECT_EQ(status, 0) << reply.dump();
  EXPECT_EQ(reply["answer"]["sid"], "S-1-22-1-1002");
  EXPECT_EQ(run({"realms", "list"}, "", {kAsJdoe}).status, 0);
  reply =
      runJson({"authenticate", "jdoe", "--password-stdin"}, &status, "jdoe-secret\n", {kAsJdoe});
  EXPECT_EQ(reply["result"], 414);
  // The password is correct here. Result 414 also stands for credentials that no realm accepted,
  // so only the message proves that the rights check refused the request.
  EXPECT_THAT(reply["message"].get<std::string>(), HasSubstr("right 47"));
  reply = runJson({"authenticate", "bob", "--password-stdin"}, &status, "bob-secret\n",
                  {"QORAUTH_CLIENT_UID=1002"});
  EXPECT_EQ(status, 0) << reply.dump();

  // The hook names an account or it is a usage error.
  EXPECT_EQ(run({"realms", "list"}, "", {"QORAUTH_CLIENT_UID=4343"}).status, 2);
  // The whole value must be a number: "10x" is refused and not read as uid 10.
  EXPECT_EQ(run({"realms", "list"}, "", {"QORAUTH_CLIENT_UID=10x"}).status, 2);
}

// qorauth run by a real non-root user (uid 1000, jdoe in the fixture accounts): its first run
// makes a configuration of its own that grants it every right; a configuration without grants
// leaves it none, and the test hook has no effect.
TEST_F(QorauthTest, ARealNonRootUserOwnsItsFirstConfigurationButCannotUseTheTestHook) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // Empty when uid 1000 with gid 100 can reach what the test needs; otherwise the text is the
  // reason given for skipping.
  const std::string unreachable = unreachableFor(1000, 100);
  if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  // mkdtemp made the folder for root alone (mode 0700). Without the new owner, jdoe could not make
  // the "agent" folder in it.
  ASSERT_EQ(chown(folder_.c_str(), 1000, 100), 0);
  const auto asJdoe = [&](const std::vector<std::string>& args, const std::string& input = "",
                          const std::vector<std::string>& env = {}) {
    // Builds the arguments itself and does not use run(), because run() has no way to pass the uid
    // and gid under which the process is to start.
    std::vector<std::string> all = {"--config", config_.string(), "--json"};
    all.insert(all.end(), args.begin(), args.end());
    return runQorauth(all, input, env, 1000, 100);
  };
  QorauthRun r = asJdoe({"sid", "bob"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(json::parse(r.out)["answer"]["sid"], "S-1-22-1-1002");
  EXPECT_THAT(r.err, HasSubstr("qorauth: made " + config_.string()));
  EXPECT_THAT(r.err, HasSubstr("its owner jdoe holds every right"));
  struct stat st;
  ASSERT_EQ(stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u) << "the user's first run made its own file";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every kind of request passes the rights check: what fails, fails for other reasons.
  EXPECT_EQ(asJdoe({"realms", "list"}).status, 0);
  EXPECT_EQ(asJdoe({"authenticate", "bob", "--password-stdin"}, "bob-secret\n").status, 0);
  r = asJdoe({"realms", "add", "--name", "Lab", "--directory", "ldap://lab.test", "--number", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["result"], 0);
  r = asJdoe({"group", "add", "newgroup"});
  EXPECT_EQ(json::parse(r.out)["result"], -7) << "not 414: the system realm changes no account";
  EXPECT_THAT(r.err, Not(HasSubstr("made"))) << "the notice comes once";

  // A configuration that root made grants nothing; the hook lends nobody root's rights.
  std::filesystem::remove(config_);
  EXPECT_EQ(run({"realms", "list"}).status, 0);
  // The file has mode 0600, so jdoe must own it to read it at all. Owning it gives no rights in
  // qorauth: the request below is still refused with 414.
  ASSERT_EQ(chown(config_.c_str(), 1000, 100), 0);
  r = asJdoe({"sid", "bob"}, "", {"QORAUTH_CLIENT_UID=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(r.out)["result"], 414) << "the hook lent root's rights";
  EXPECT_THAT(json::parse(r.out)["message"].get<std::string>(), HasSubstr("right 45"));
  EXPECT_THAT(r.err, HasSubstr("QORAUTH_CLIENT_UID ignored"));

  grant(qor_tag::kRightsUser, "jdoe", {45});
  // grant() saves the file as root, so the owner is set once more before jdoe has to open it.
  ASSERT_EQ(chown(config_.c_str(), 1000, 100), 0);
  r = asJdoe({"sid", "bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["answer"]["sid"], "S-1-22-1-1002");
}

TEST_F(QorauthTest, DirectoryRealmIsAddedListedChangedAndRemoved) {
  // An unusual text, so that finding it in a file can only mean that the password was written
  // there.
  const std::string password = "dir-pass-7Hq";
  int status = 0;
  json reply = runJson({"realms", "add", "--name", "Corp", "--directory", "ldap://dir.example.test",
                        "--number", "2", "--login", "cn=reader", "--password-stdin"},
                       &status, password + "\n");
  ASSERT_EQ(status, 0) << reply.dump();
  const std::string id = reply["answer"]["id"];
  QORGUIDBase parsed;
  ASSERT_EQ(QORGUIDBase::fromString(id, &parsed), 0);

  reply = runJson({"realms", "list"}, &status);
  ASSERT_EQ(status, 0);
  const json& realms = reply["answer"]["realms"];
  // The new realm and the built-in one, in that order. Type 1 is a directory realm, and it has the
  // directory, directoryNumber and login fields that the system realm lacks.
  ASSERT_EQ(realms.size(), 2u) << reply.dump();
  EXPECT_EQ(realms[0]["id"], id) << "configured realms come first";
  EXPECT_EQ(realms[0]["type"], 1);
  EXPECT_EQ(realms[0]["name"], "Corp");
  EXPECT_EQ(realms[0]["builtin"], false);
  EXPECT_EQ(realms[0]["directory"], "ldap://dir.example.test");
  EXPECT_EQ(realms[0]["directoryNumber"], 2);
  EXPECT_EQ(realms[0]["login"], "cn=reader");
  EXPECT_EQ(realms[1]["id"], kSystem);

  QorauthRun plain = run({"realms", "list"});
  EXPECT_THAT(plain.out, HasSubstr("ldap://dir.example.test"));
  EXPECT_THAT(plain.out, HasSubstr(id));

  reply = runJson({"realms", "set", id, "--name", "Corp West"}, &status);
  EXPECT_EQ(status, 0) << reply.dump();
  reply = runJson({"realms", "list"}, &status);
  EXPECT_EQ(reply["answer"]["realms"][0]["name"], "Corp West");
  EXPECT_EQ(reply["answer"]["realms"][0]["directory"], "ldap://dir.example.test")
      << "fields not given stay";
  // Changes the stored password as well, so the search below covers both the password given at the
  // addition and its replacement.
  EXPECT_EQ(run({"realms", "set", id, "--number", "3", "--password-stdin"}, "new-pass\n").status,
            0);

  // The password went to protected storage, never in the clear to any file or output.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(fileText(entry.path()), Not(HasSubstr(password))) << entry.path();
      EXPECT_THAT(fileText(entry.path()), Not(HasSubstr("new-pass"))) << entry.path();
    }
  }

  // Plain output of an addition: the id alone.
  plain = run({"realms", "add", "--name", "Lab", "--directory", "ldap://lab.example.test",
               "--number", "0"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_FALSE(plain.out.empty());
  // Cuts off the last character, the line end. Anything else printed around the id would make
  // fromString fail, and the same text then has to work as the argument of "realms del".
  EXPECT_EQ(QORGUIDBase::fromString(plain.out.substr(0, plain.out.size() - 1), &parsed), 0)
      << plain.out;
  EXPECT_EQ(run({"realms", "del", plain.out.substr(0, plain.out.size() - 1)}).status, 0);

  plain = run({"realms", "del", id});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.empty());
  reply = runJson({"realms", "list"}, &status);
  EXPECT_EQ(reply["answer"]["realms"].size(), 1u);
  reply = runJson({"realms", "del", id}, &status);
  EXPECT_EQ(status, 1);
  // -9 is the answer for a realm the registry does not hold. The built-in realm below gives -7
  // instead: it is there, but cannot be removed.
  EXPECT_EQ(reply["result"], -9);

  // The built-in realm stays.
  const QorauthRun system = run({"realms", "del", "system"});
  EXPECT_EQ(system.status, 1);
  EXPECT_THAT(system.err, HasSubstr("qorauth: error -7: "));
}

// Every command that changes principals reaches the system back end, which changes no account.
TEST_F(QorauthTest, PrincipalChangesReachTheBackEndInBothOutputs) {
  const std::vector<std::vector<std::string>> commands = {
      {"user", "add", "newbie", "--description", "New", "--password-stdin"},
      {"user", "edit", "jdoe", "--description", "Changed"},
      {"user", "del", "alice", "bob"},
      {"group", "add", "newgroup"},
      {"group", "edit", "staff", "--description", "Staff"},
      {"group", "del", "audio"},
      {"group", "add-member", "admins", "bob", "carol@system"},
      {"group", "del-member", "admins", "Administrator"},
  };
  for (const auto& command : commands) {
    int status = 0;
    // Every command gets the same input, though only "user add" asks for it with --password-stdin;
    // the others must not be disturbed by it.
    json reply = runJson(command, &status, "pw\n");
    EXPECT_EQ(status, 1) << command[0] << " " << command[1];
    EXPECT_EQ(reply["result"], -7) << reply.dump();
    // The changes have no answer keys, so a failure gives an empty object; a failed "authenticate"
    // or "token" keeps its "token" key with null.
    EXPECT_EQ(reply["answer"], json::object());
    const QorauthRun plain = run(command, "pw\n");
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(plain.out.empty());
    EXPECT_THAT(plain.err, HasSubstr("qorauth: error -7: Not implemented"));
  }
  // A member of a realm that the registry does not hold goes there and is refused (-9).
  int status = 0;
  json reply =
      runJson({"group", "add-member", "admins", "x@00000000-0000-0000-0000-0000000000aa"}, &status);
  // The id is a well-formed GUID, so the arguments pass and the refusal comes from the request:
  // -9, where the members of known realms above gave -7.
  EXPECT_EQ(reply["result"], -9);
}

TEST_F(QorauthTest, UsageErrorsAndHelp) {
  // Every row must be refused before the configuration is needed, because the end of the test
  // checks that no file was made. An error that shows only after the realm list is read belongs in
  // UsageErrorsFoundDuringTheRequestExitWith2.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"bogus"},
      {"sid"},
      {"sid", "jdoe", "--realm", "nowhere"},
      {"name", "S-x-1"},
      {"token", "1000"},
      {"users", "--match", "noequals"},
      {"users", "--match", "=pattern"},
      {"users", "--attrs", "cn", "--all-attrs"},
      {"users", "jdoe", "--match", "name=j*"},
      {"realms"},
      {"realms", "add", "--name", "x", "--directory", "ldap://d"},
      {"realms", "add", "--name", "x", "--directory", "ldap://d", "--number", "-1"},
      {"realms", "set", kSystem},
      {"realms", "del", "not-a-guid"},
      {"user", "del"},
      {"group", "add-member", "admins"},
      {"group", "add-member", "admins", "@system"},
      {"authenticate", "jdoe", "--password", "secret"},
      {"realms", "add", "--name", "x", "--directory", "ldap://d", "--number", "1.5"},
      // Attributes and patterns the realm does not have or that are no patterns.
      {"users", "--attrs", "bogus"},
      {"users", "--attrs", "cn,bogus"},
      {"users", "--match", "nosuchattr=*"},
      {"groups", "--match", "cn=*"},
      {"groups", "--match", "Name=a*"},
      {"users", "--match", "name=[abc"},
      {"users", "--match", "name=[[:alfa:]]"},
      {"users", "--match", "description=x\\"},
      // Text that no account or configuration may hold.
      {"sid", "jd\x1b[31moe"},
      {"users", "--match", "name=\x1b*"},
      {"user", "add", "x", "--description", "bad\xff", "--password-stdin"},
      {"group", "add-member", "admins", "bo\nb"},
      {"realms", "add", "--name", "Corp\x07", "--directory", "ldap://d", "--number", "1"},
      {"realms", "add", "--name", "Corp", "--directory", "ldap://d\xc0\xaf", "--number", "1"},
      {"realms", "set", kSystem, "--name", "Sys\xc2\x9b"},
  };
  for (const auto& args : usage) {
    const QorauthRun r = run(args);
    std::string line;
    for (const std::string& a : args) line += a + " ";
    EXPECT_EQ(r.status, 2) << line << "\n" << r.out << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
  }
  // Calls runQorauth directly, since run() would put a --config with a real path in front.
  EXPECT_EQ(runQorauth({"--config", ""}).status, 2);

  const QorauthRun help = runQorauth({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"authenticate", "QOR_AGENT_CONFIG", "/etc/qor-agent/agent.xml",
                           "~/.config/qor-agent/agent.xml", "rights section"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  const QorauthRun memberHelp = runQorauth({"group", "add-member", "--help"});
  EXPECT_EQ(memberHelp.status, 0);
  EXPECT_THAT(memberHelp.out, HasSubstr("NAME@REALM"));
  const QorauthRun usersHelp = runQorauth({"users", "--help"});
  EXPECT_THAT(usersHelp.out, HasSubstr("objectSid, cn, name, description, objectClass"));
  EXPECT_THAT(usersHelp.out, HasSubstr("filters on name, displayname, description"));

  // Every page ends with the exit statuses, also those with notes of their own.
  const std::vector<std::vector<std::string>> pages = {
      {}, {"authenticate"}, {"sid"}, {"name"}, {"token"}, {"users"}, {"groups"},
      {"realms"}, {"realms", "list"}, {"realms", "add"}, {"realms", "set"}, {"realms", "del"},
      {"user"}, {"user", "add"}, {"user", "edit"}, {"user", "del"}, {"group"},
      {"group", "add"}, {"group", "edit"}, {"group", "del"}, {"group", "add-member"},
      {"group", "del-member"}};
  // A copy of each page, because --help is added to it. That also means front() exists for the
  // first page, whose list of words is empty.
  for (std::vector<std::string> page : pages) {
    page.push_back("--help");
    const std::string out = runQorauth(page).out;
    EXPECT_THAT(out, testing::EndsWith("2 for a usage error.\n")) << page.front();
  }
  EXPECT_FALSE(std::filesystem::exists(config_)) << "help and usage errors touch nothing";
}

// A usage error says what was wrong in words a newcomer can act on.
TEST_F(QorauthTest, UsageErrorsSayWhatWasMeant) {
  const std::string attributes = "objectSid, cn, name, description, objectClass";
  // All texts in "said" must appear in the message. Bytes are counted from 1: in "jd\x1b[31moe"
  // the escape character follows j and d, hence "byte 3", and in "C\xff" the bad byte is "byte 2".
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> said;
  } cases[] = {
      {{"bogus"}, {"'bogus' is not a command", "the nearest is", "authenticate, sid"}},
      {{"realm", "list"}, {"'realm' is not a command", "the nearest is 'realms'"}},
      {{"realms", "lst"}, {"realms: 'lst' is not a command", "the nearest is 'list'"}},
      {{"--json", "group", "add-membr", "g", "m"}, {"the nearest is 'add-member'"}},
      {{"realms"}, {"realms: a command is required (list, add, set, del)"}},
      {{"users", "--attrs", "bogus"}, {"'bogus' is no attribute of the system realm", attributes}},
      {{"users", "--match", "nosuchattr=*"}, {"'nosuchattr'", "filters on name", attributes}},
      {{"groups", "--match", "Name=a*"}, {"lower case: 'name'"}},
      {{"users", "--match", "name=[abc"}, {"'[abc' is no shell pattern", "never closed"}},
      {{"realms", "add", "--name", "x", "--directory", "d", "--number", "-1"},
       {"not in range 0 to 2147483647"}},
      {{"sid", "jd\x1b[31moe"}, {"NAME: the text holds the control character U+001B (byte 3)"}},
      {{"realms", "add", "--name", "C\xff", "--directory", "d", "--number", "1"},
       {"--name: the text is not valid UTF-8 (byte 2)"}},
  };
  for (const auto& c : cases) {
    const QorauthRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args.front() << r.err;
    for (const std::string& text : c.said) EXPECT_THAT(r.err, HasSubstr(text)) << r.err;
    // Keeps the message to a few lines: an error that printed a whole help page would exceed the
    // limit.
    EXPECT_LT(r.err.size(), 400u) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a refused text is not echoed";
  }
  // The same words that are refused at the top level pass as arguments of a command.
  EXPECT_EQ(run({"users", "realms"}).status, 1) << "a name, not a command";
}

// Some arguments can only be found not to fit once the request has read the realm list:
// directory fields for a realm that is not a directory realm. They are usage errors all the
// same, and the configuration is left as it was.
TEST_F(QorauthTest, UsageErrorsFoundDuringTheRequestExitWith2) {
  ASSERT_EQ(run({"realms", "list"}).status, 0);
  // Taken after a first run has made the file; the cases then run twice each, plain and with
  // --json, before the comparison at the end.
  const std::string before = fileText(config_);
  const struct {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"realms", "set", kSystem, "--login", "cn=x", "--password-stdin"}, "pw\n"},
      {{"realms", "set", kSystem, "--directory", "ldap://d"}, ""},
      {{"realms", "set", "system", "--number", "1", "--name", "Renamed"}, ""},
  };
  for (const auto& c : cases) {
    const QorauthRun plain = run(c.args, c.input);
    // Index 3 is the first option after "realms set REALM", such as --login, and tells the cases
    // apart in a failure. Every row therefore needs at least four words.
    EXPECT_EQ(plain.status, 2) << c.args[3] << ": " << plain.err;
    EXPECT_THAT(plain.err, HasSubstr(kSystem + " is not a directory realm"));
    int status = 0;
    const json reply = runJson(c.args, &status, c.input);
    EXPECT_EQ(status, 2) << reply.dump();
    // -1 goes with exit status 2 here, while the other failed requests in these tests exit with 1.
    EXPECT_EQ(reply["result"], -1);
    EXPECT_EQ(reply["answer"], json::object());
  }
  // The last case also carries a new name, so an unchanged file shows that no part of a refused
  // edit is kept.
  EXPECT_EQ(fileText(config_), before);
}

TEST_F(QorauthTest, VersionNamesTheLoadedPlugins) {
  const QorauthRun r = runQorauth({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, testing::StartsWith("qorauth "));
  EXPECT_THAT(r.out, HasSubstr("libQORAuthEngineLocal.so"));
  EXPECT_FALSE(std::filesystem::exists(config_));
}

// A plug-in is started only when a configured realm has its authentication type (or the
// command edits the realm list): a broken plug-in beside the engine is not even opened until
// a directory realm is configured, and is reported from then on.
TEST_F(QorauthTest, PluginsStartOnlyForConfiguredRealmTypes) {
  const std::filesystem::path beside = folder_ / "engine";
  std::filesystem::create_directories(beside);
  const std::filesystem::path engine = QOR_ENGINE_LIBRARY;
  // The engine is copied so that the broken plug-in can lie beside it without touching the built
  // libraries. LD_LIBRARY_PATH then points the child process at the copy.
  std::filesystem::copy_file(engine, beside / engine.filename());
  // A file of plain text cannot be loaded as a shared library, so any attempt to open it fails and
  // is reported.
  std::ofstream(beside / "libQORAuthDirectory.so") << "not a library\n";
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + beside.string()};
  const char kReported[] = "plug-in";

  QorauthRun r = run({"sid", "jdoe"}, "", env);
  EXPECT_EQ(r.status, 0) << r.err;
  // Looks for the word only and does not demand an empty standard error, because this is also the
  // first run and prints its notice there.
  EXPECT_THAT(r.err, Not(HasSubstr(kReported))) << "no directory realm: the plug-in is not opened";

  r = run({"realms", "add", "--name", "Lab", "--directory", "ldap://lab.test", "--number", "1"}, "",
          env);
  // The broken plug-in is reported but stops nothing: the realm is stored with status 0, and "sid
  // jdoe" below still gets its answer.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(kReported)) << "an edit of the realm list starts every plug-in";
  r = run({"sid", "jdoe"}, "", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(kReported)) << "a directory realm needs the plug-in";
  EXPECT_THAT(run({"plugins"}, "", env).out, HasSubstr("not loaded"));
}

// The engine's "User/group is not found" does not say which; the host adds the argument.
TEST_F(QorauthTest, NotFoundErrorsNameWhatWasAskedFor) {
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"sid", "nosuch"}, "nosuch"},
      {{"sid", "nosuch", "--domain", "TESTHOST"}, "nosuch"},
      {{"name", "S-1-22-1-4242"}, "S-1-22-1-4242"},
      {{"name", "S-1-22-1-4242", "--realm", "system"}, "S-1-22-1-4242"},
      {{"users", "nosuch"}, "nosuch"},
      {{"realms", "del", "00000000-0000-0000-0000-0000000000aa"},
       "00000000-0000-0000-0000-0000000000aa"},
  };
  ASSERT_EQ(run({"realms", "list"}).status, 0);  // the first run's notice is not part of this
  for (const auto& c : cases) {
    const QorauthRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_THAT(r.err, HasSubstr(c.named)) << r.err;
    // One line end means one line: the argument is added to the engine's message and not printed
    // as a second one.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Letter case is ignored beyond ASCII, whatever locale qorauth runs in.
TEST_F(QorauthTest, PatternsIgnoreLetterCaseBeyondAscii) {
  const std::string jose = "jos\xc3\xa9";
  // The C locale's own case conversion covers ASCII only, so matching that relied on the process's
  // locale would find the name in one round and miss it in the other.
  for (const std::string locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
    int status = 0;
    // The two letters differ in their second byte: the account has \xc3\xa9, the small letter, and
    // the pattern \xc3\x89, the capital one.
    json reply = runJson({"users", "--match", "name=JOS\xc3\x89"}, &status, "", {locale});
    EXPECT_EQ(principalNames(reply["answer"]), std::vector<std::string>{jose}) << locale;
    // The literal is split because E is a hexadecimal digit: written in one piece, "\x91EZ" would
    // take the E into the escape and not give the byte 0x91.
    reply = runJson({"users", "--match", "description=*N\xc3\x9a\xc3\x91" "EZ"}, &status, "",
                    {locale});
    EXPECT_EQ(principalNames(reply["answer"]), std::vector<std::string>{jose}) << locale;
    reply = runJson({"users", "--match", "name=JO?"}, &status, "", {locale});
    EXPECT_TRUE(reply["answer"]["principals"].empty()) << "'?' is one character, not a byte";
    reply = runJson({"users", "--match", "name=ADMIN*"}, &status, "", {locale});
    EXPECT_EQ(principalNames(reply["answer"]), std::vector<std::string>{"Administrator"});
  }
  // \xc3\xa9 is the letter U+00E9 and passes. The usage errors above refuse \xc2\x9b, also two
  // bytes beyond ASCII, because it is the control character U+009B.
  EXPECT_EQ(run({"users", jose}).status, 0) << "names beyond ASCII are no control characters";
}

}  // namespace
