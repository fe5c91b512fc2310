// The service's resources against qorauth in-process on the same configuration: every
// resource answers the very object that `qorauth --json` prints for the same request, through
// our client, through curl and through qorauth as the service's client (which prints the same
// bytes, plain and JSON, as in-process). Who the client is comes from the kernel alone.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

// Puts the same question to qorauth by two or three routes and compares the answers: local runs it
// in-process, call and get speak HTTP to the service, and client runs it against the service. The
// in-process run supplies the expected text, so the tables hold requests and statuses but no
// bodies. Realm edits are checked through both the service and the stored configuration, with this
// pattern picking the new realm's id out of the reply. The tests about other uids start curl or
// qorauth through setpriv, which takes root, and skip otherwise.
const char kRealmPattern[] = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// One request written twice, as HTTP and as qorauth arguments. Both spellings must ask for the
// same thing, or the byte comparison sets two different answers side by side. The expected body is
// not stored; only the HTTP status is, since qorauth does not print it.
struct Case {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::string> args;  // the same request for qorauth --json
  std::string input;              // its standard input (a password)
  int status;
};

class ServiceResources : public ServiceTest {
 protected:
  // Every ServiceResources test finds a service already running with no extra options.
  // ServiceAbsent below is deliberately not built on this class.
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
  }
};

TEST_F(ServiceResources, EveryResourceAnswersWhatQorauthJsonPrints) {
  // Queries are percent-encoded where the arguments are not: jos%C3%A9 is the UTF-8 form of josé,
  // and name%3D%5Babc is name=[abc. The edits listed here are expected to end in 404 or 501 and so
  // to change nothing. That matters because each row runs twice, first in-process and then through
  // the service: an edit that succeeded would leave the second run with a different state.
  const std::vector<Case> cases = {
      {"POST", "/v1/authenticate", R"({"name": "jdoe", "password": "jdoe-secret"})",
       {"authenticate", "jdoe", "--password-stdin"}, "jdoe-secret\n", 200},
      {"POST", "/v1/authenticate", R"({"name": "jdoe", "realm": "system", "password": "no"})",
       {"authenticate", "jdoe", "--realm", "system", "--password-stdin"}, "no\n", 401},
      {"GET", "/v1/sid?name=jdoe", "", {"sid", "jdoe"}, "", 200},
      {"GET", "/v1/sid?name=jdoe&domain=TESTHOST", "", {"sid", "jdoe", "--domain", "TESTHOST"}, "",
       200},
      {"GET", "/v1/sid?name=nosuch", "", {"sid", "nosuch"}, "", 404},
      {"GET", "/v1/sid?name=jdoe&realm=nowhere", "", {"sid", "jdoe", "--realm", "nowhere"}, "",
       400},
      {"GET", "/v1/name?sid=S-1-22-2-1101", "", {"name", "S-1-22-2-1101"}, "", 200},
      {"GET", "/v1/name?sid=S-1-22-1-1000&realm=system", "",
       {"name", "S-1-22-1-1000", "--realm", "system"}, "", 200},
      {"GET", "/v1/token?sid=S-1-22-1-1000", "", {"token", "S-1-22-1-1000"}, "", 401},
      {"GET", "/v1/users", "", {"users"}, "", 200},
      {"GET", "/v1/users?allAttrs=true", "", {"users", "--all-attrs"}, "", 200},
      {"GET", "/v1/users?name=jos%C3%A9&attrs=description", "",
       {"users", "josé", "--attrs", "description"}, "", 200},
      {"GET", "/v1/users?match=description%3D*backup*&allAttrs=1", "",
       {"users", "--match", "description=*backup*", "--all-attrs"}, "", 200},
      {"GET", "/v1/users?attrs=bogus", "", {"users", "--attrs", "bogus"}, "", 400},
      {"GET", "/v1/groups?match=name%3Do*&attrs=objectSid", "",
       {"groups", "--match", "name=o*", "--attrs", "objectSid"}, "", 200},
      {"GET", "/v1/groups?match=name%3D%5Babc", "", {"groups", "--match", "name=[abc"}, "", 400},
      {"GET", "/v1/groups?allAttrs=true", "", {"groups", "--all-attrs"}, "", 200},
      {"GET", "/v1/realms", "", {"realms", "list"}, "", 200},
      {"DELETE", "/v1/realms/system", "", {"realms", "del", "system"}, "", 501},
      {"PATCH", "/v1/realms/24306e6a-d0c9-4df5-81a7-7ef73a4ef343", R"({"name": "x"})",
       {"realms", "set", "24306e6a-d0c9-4df5-81a7-7ef73a4ef343", "--name", "x"}, "", 404},
      {"POST", "/v1/users", R"({"name": "newbie", "password": "pw"})",
       {"user", "add", "newbie", "--password-stdin"}, "pw\n", 501},
      {"PATCH", "/v1/groups/staff", R"({"description": "d"})",
       {"group", "edit", "staff", "--description", "d"}, "", 501},
      {"DELETE", "/v1/users?name=a&name=b", "", {"user", "del", "a", "b"}, "", 501},
      {"POST", "/v1/groups/staff/members", R"({"members": ["jdoe", "bob@system"]})",
       {"group", "add-member", "staff", "jdoe", "bob@system"}, "", 501},
      {"DELETE", "/v1/groups/staff/members?member=jdoe", "",
       {"group", "del-member", "staff", "jdoe"}, "", 501},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // --json is an option of qorauth itself and goes before the command, so the rows leave it out.
    args.insert(args.begin(), "--json");
    const qor_test::ProcessResult expected = local(args, c.input);
    const HttpResponse reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    // Compares whole bodies, so spacing, field order and the final newline count too.
    EXPECT_EQ(reply.body, expected.out) << c.method << " " << c.target;
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", "application/json");
  }
  // The same through curl, as an administrator would ask (without the test's account wrappers).
  qor_test::RunOptions plain;
  plain.unsetEnv = {"LD_PRELOAD"};
  const qor_test::ProcessResult curl = qor_test::runProcess(
      {"curl", "-s", "--unix-socket", service_.socket, "http://localhost/v1/sid?name=jdoe"}, plain);
  EXPECT_EQ(curl.out, local({"--json", "sid", "jdoe"}).out) << curl.describe();
}

TEST_F(ServiceResources, RealmEditsAreStoredAndTakeEffectForTheNextRequest) {
  // The realm is accepted with 200 although no directory answers for it; only requests that need
  // the directory fail, as the last part of this test shows.
  const HttpResponse added = call(
      "POST", "/v1/realms",
      R"({"name": "Corp", "directory": "ldap://127.0.0.1:9/dc=x", "number": 0})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::smatch id;
  // The match holds iterators into added.body, so that reply must stay alive and unchanged for as
  // long as id.str() is used. The first text shaped like an id is taken as the new realm's.
  ASSERT_TRUE(std::regex_search(added.body, id, std::regex(kRealmPattern))) << added.body;
  // Stored in the file (what qorauth in-process reads) and in effect for the service at once.
  EXPECT_NE(local({"realms", "list"}).out.find(id.str()), std::string::npos);
  EXPECT_EQ(get("/v1/realms").body, local({"--json", "realms", "list"}).out);

  // Each edit is followed by a fresh listing with no wait between, so an edit that took effect
  // only later would fail here.
  EXPECT_EQ(call("PATCH", "/v1/realms/" + id.str(), R"({"name": "Renamed"})").status, 200);
  EXPECT_NE(get("/v1/realms").body.find("Renamed"), std::string::npos);
  EXPECT_EQ(call("DELETE", "/v1/realms/" + id.str()).status, 200);
  EXPECT_EQ(get("/v1/realms").body.find(id.str()), std::string::npos);
  EXPECT_EQ(local({"realms", "list"}).out.find(id.str()), std::string::npos);

  // A directory that nobody answers for: the status says so, the body what qorauth says.
  const HttpResponse down = call(
      "POST", "/v1/realms",
      R"({"name": "Down", "directory": "ldap://127.0.0.1:9/dc=x", "number": 0})");
  // From here on id points into down.body and names the second realm.
  ASSERT_TRUE(std::regex_search(down.body, id, std::regex(kRealmPattern)));
  const HttpResponse unreachable = get("/v1/sid?name=x&realm=" + id.str());
  // 502 keeps an unreachable directory apart from a name that does not exist, which gives 404.
  EXPECT_EQ(unreachable.status, 502) << unreachable.body;
  EXPECT_EQ(unreachable.body, local({"--json", "sid", "x", "--realm", id.str()}).out);
  // The second realm is left configured, so the health page has a realm to report as not
  // answering.
  EXPECT_NE(get("/v1/health").body.find("\"answers\": false"), std::string::npos);
}

// qorauth as the service's client prints what it prints in-process, byte for byte, on both
// outputs, and exits the same.
TEST_F(ServiceResources, QorauthThroughTheServicePrintsWhatItPrintsInProcess) {
  // Each entry pairs the arguments with the standard input. Failures are included on purpose,
  // among them a misspelt subcommand and a rejected attribute, because error text and exit status
  // must match as well.
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"realms", "list"}, ""},
      {{"authenticate", "jdoe", "--password-stdin"}, "jdoe-secret\n"},
      {{"authenticate", "jdoe", "--realm", "system", "--password-stdin"}, "wrong\n"},
      {{"sid", "jdoe"}, ""},
      {{"sid", "nosuch"}, ""},
      {{"name", "S-1-22-2-1101"}, ""},
      {{"groups", "--match", "name=o*", "--attrs", "objectSid"}, ""},
      {{"users", "--match", "description=*backup*", "--all-attrs"}, ""},
      {{"users", "--match", "name=JOSÉ", "--attrs", "description"}, ""},
      {{"users", "--attrs", "bogus"}, ""},
      {{"realms", "lst"}, ""},
      {{"realms", "del", "system"}, ""},
      {{"token", "S-1-22-1-1000"}, ""},
  };
  for (const auto& command : commands) {
    // Plain and JSON output are both tried, so the 13 commands give 26 comparisons of status,
    // output and errors.
    for (bool json : {false, true}) {
      std::vector<std::string> args = command.first;
      if (json) args.insert(args.begin(), "--json");
      const qor_test::ProcessResult inProcess = local(args, command.second);
      const qor_test::ProcessResult viaService = client(args, command.second);
      const std::string what = (json ? "--json " : "") + command.first[0] + " " +
                               (command.first.size() > 1 ? command.first[1] : "");
      EXPECT_EQ(viaService.status, inProcess.status) << what << ": " << viaService.describe();
      EXPECT_EQ(viaService.out, inProcess.out) << what;
      EXPECT_EQ(viaService.err, inProcess.err) << what;
    }
  }
  // What the service refuses before any request ran is said in one line, as the service says it.
  const qor_test::ProcessResult tooLarge =
      client({"group", "add", "g", "--description", std::string(70000, 'x')});
  EXPECT_EQ(tooLarge.status, 1);
  EXPECT_EQ(tooLarge.err,
            "qorauth: the agent service answered 413: the request body is larger than 65536 "
            "bytes\n");
  // The client loads no engine: the service answered, though the engine is not in its maps.
  const qor_test::ProcessResult maps =
      client({"sid", "jdoe"}, "", {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + folder_ + "/ld"});
  EXPECT_EQ(maps.out, "S-1-22-1-1000\n");
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    // rfind with position 0 is a test for the prefix: ld.1234 is read, other files in the folder
    // are passed over.
    if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
    const std::string loaded = readText(entry.path().string());
    EXPECT_EQ(loaded.find("libQORAuthEngineLocal"), std::string::npos);
    EXPECT_EQ(loaded.find("libQORAuthDirectory"), std::string::npos);
  }
}

// The client is whoever the kernel says: a user of another uid gets the rights the
// configuration grants it and 414 for the rest, and nothing it sends makes it someone else.
TEST_F(ServiceResources, AClientOfAnotherUidGetsExactlyItsGrantedRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uid 1000";
  // Grants jdoe, who is uid 1000, the single right 45. In the table below that is enough for sid
  // and users, but not for realms, authenticate or token.
  grant(service_.config, "jdoe", {45});
  service_.signal(SIGHUP);
  const std::string setpriv = qor_test::findProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  // Runs curl as uid 1000 and returns the body followed by a newline and the HTTP status, so one
  // string comparison covers both.
  const auto asJdoe = [&](const std::string& method, const std::string& target,
                          const std::string& body) {
    std::vector<std::string> argv = {setpriv, "--reuid", "1000", "--regid", "100",
                                     "--clear-groups", "curl", "-s", "-w", "\n%{http_code}",
                                     "-X", method, "--unix-socket", service_.socket};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://localhost" + target);
    qor_test::RunOptions options;
    options.unsetEnv = {"LD_PRELOAD"};
    return qor_test::runProcess(argv, options);
  };
  // The grant takes effect once the reload has run.
  for (int i = 0; i < 100 && asJdoe("GET", "/v1/sid?name=jdoe", "").out.find("\n200") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // status is text here, unlike in Case, because it is compared as the tail of curl's output.
  struct Right {
    std::string method, target, body;
    std::vector<std::string> args;
    std::string input;
    std::string status;
  };
  // The refusal has to come before the request is carried out. The realm id in the DELETE row is
  // the one that gives root 404 on a PATCH, and the token row gives root 401, yet jdoe gets 403
  // for both.
  const std::vector<Right> requests = {
      {"GET", "/v1/sid?name=jdoe", "", {"sid", "jdoe"}, "", "200"},
      {"GET", "/v1/users?name=alice", "", {"users", "alice"}, "", "200"},
      {"GET", "/v1/realms", "", {"realms", "list"}, "", "403"},
      {"POST", "/v1/authenticate", R"({"name": "jdoe", "password": "jdoe-secret"})",
       {"authenticate", "jdoe", "--password-stdin"}, "jdoe-secret\n", "403"},
      {"DELETE", "/v1/realms/24306e6a-d0c9-4df5-81a7-7ef73a4ef343", "",
       {"realms", "del", "24306e6a-d0c9-4df5-81a7-7ef73a4ef343"}, "", "403"},
      {"GET", "/v1/token?sid=S-1-22-1-1000", "", {"token", "S-1-22-1-1000"}, "", "403"},
  };
  for (const Right& r : requests) {
    std::vector<std::string> args = r.args;
    args.insert(args.begin(), "--json");
    // The third argument makes the in-process run answer as uid 1000, so for refused rows the text
    // of the refusal is compared too.
    const std::string expected = local(args, r.input, 1000).out;
    const qor_test::ProcessResult reply = asJdoe(r.method, r.target, r.body);
    EXPECT_EQ(reply.out, expected + "\n" + r.status) << r.method << " " << r.target;
  }
  // The health of the realms is for those who may read them.
  EXPECT_EQ(asJdoe("GET", "/v1/health", "").out.find("realms"), std::string::npos);
  // Root's page is checked as well, or a health page that never mentioned realms would pass the
  // line above.
  EXPECT_NE(get("/v1/health").body.find("realms"), std::string::npos);
  // The in-process test hook does not cross the socket: asked for, it changes nobody.
  qor_test::RunOptions hooked;
  hooked.unsetEnv = {"LD_PRELOAD", "QOR_AGENT_CONFIG"};
  // Claims uid 0 for a process that really runs as 1000. Being refused for lack of right 13 shows
  // that the claim was not believed.
  hooked.env = {"QOR_AGENT_SOCKET=" + service_.socket, "QORAUTH_CLIENT_UID=0"};
  const qor_test::ProcessResult asRoot = qor_test::runProcess(
      {setpriv, "--reuid", "1000", "--regid", "100", "--clear-groups", QORAUTH_BINARY, "realms",
       "list"},
      hooked);
  // 126 and 127 mean that the program could not be started, for instance when uid 1000 may not
  // enter the build folder. The checks are then left out without a skip, so that the root check
  // below still runs.
  if (asRoot.status != 126 && asRoot.status != 127) {
    EXPECT_EQ(asRoot.status, 1) << asRoot.describe();
    EXPECT_NE(asRoot.err.find("lacks right 13"), std::string::npos) << asRoot.err;
  }
  // Root's test hook does not cross the socket: a root client stays root.
  const qor_test::ProcessResult root =
      client({"realms", "list"}, "", {"QORAUTH_CLIENT_UID=1000"});
  EXPECT_EQ(root.status, 0) << root.describe();
}

TEST(ServiceAbsent, AnyoneButRootIsToldWhereNoServiceAnswers) {
  const std::string nowhere = "/nonexistent/qor-agent/auth.sock";
  qor_test::RunOptions options;
  // The folder of this socket does not exist either, so connecting fails at once and there is no
  // wait for a reply.
  options.env = {"QOR_AGENT_SOCKET=" + nowhere};
  options.unsetEnv = {"QOR_AGENT_CONFIG", "LD_PRELOAD"};
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run qorauth as uid 1000";
  const std::string setpriv = qor_test::findProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  const qor_test::ProcessResult user = qor_test::runProcess(
      {setpriv, "--reuid", "1000", "--regid", "100", "--clear-groups", QORAUTH_BINARY, "sid",
       "jdoe"},
      options);
  // Here nothing is left to check without that run, so the whole test is skipped.
  if (user.status == 126 || user.status == 127) {
    GTEST_SKIP() << QORAUTH_BINARY << " cannot be run by uid 1000: " << user.describe();
  }
  EXPECT_EQ(user.status, 1) << user.describe();
  EXPECT_EQ(user.out, "");
  // The message is compared whole and carries the socket path twice: where no service answered,
  // and in the command that would start one there.
  EXPECT_EQ(user.err, "qorauth: no agent service answers at " + std::string(nowhere) +
                          "; start it (systemctl start qorauthd, or qorauthd --socket " +
                          nowhere + " as root), or run the request in this process with --local\n");
}

}  // namespace
