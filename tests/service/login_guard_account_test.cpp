// Logins through a real qorauthd with its clock moved by the test: a burst of wrong passwords
// locks a name at exactly N, known and unknown names alike and answered alike; the lock ends
// after its time; a success resets; the counts survive a restart; a client that keeps failing
// is slowed and another is not. The audit trail records each kind of event with its fields,
// from the service and from qorauth in-process, and no password of the tests is in any file
// that they wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

using nlohmann::json;

std::string loginBody(const std::string& name, const std::string& password) {
  return json{{"name", name}, {"realm", "system"}, {"password", password}}.dump();
}

class LoginGuard : public ServiceTest {
 protected:
  void start(std::vector<std::string> args = {}) {
    clock_ = folder_ + "/clock";
    moveClock(0);
    audit_ = folder_ + "/audit.jsonl";
    args.insert(args.end(), {"--audit-file", audit_, "--lock-failures", "3", "--lock-time", "60",
                             "--failure-delay", "0.05"});
    startService(args, {"QORAUTHD_TEST_CLOCK_FILE=" + clock_});
  }
  void moveClock(long seconds) { std::ofstream(clock_) << seconds << "\n"; }
  HttpResponse login(const std::string& name, const std::string& password) {
    return call("POST", "/v1/authenticate", loginBody(name, password));
  }
  std::vector<json> auditEvents() {
    std::vector<json> events;
    std::ifstream in(audit_);
    std::string line;
    while (std::getline(in, line)) {
      events.push_back(json::parse(line, nullptr, false));
      EXPECT_FALSE(events.back().is_discarded()) << line;
    }
    return events;
  }

  std::string clock_;
  std::string audit_;
};

TEST_F(LoginGuard, ABurstLocksKnownAndUnknownNamesAtExactlyNAlikeUntilTheLockEnds) {
  // The names' locks alone: the test is one failing client, whose own delay (the test below)
  // would grow to its cap of 10 s an answer.
  start({"--client-delay-cap", "0"});
  std::vector<std::string> lockedBodies;
  std::vector<std::string> failedBodies;
  for (const std::string name : {"jdoe", "no-such-user"}) {
    SCOPED_TRACE(name);
    for (int i = 1; i <= 3; ++i) {
      const HttpResponse r = login(name, "wrong-guess-" + std::to_string(i));
      EXPECT_EQ(r.status, 401) << "failure " << i << " is answered as a failure: " << r.body;
      if (i == 3) failedBodies.push_back(std::regex_replace(r.body, std::regex(name), "NAME"));
    }
    // Locked: even the right password is refused, no realm is asked.
    const HttpResponse locked = login(name, "jdoe-secret");
    EXPECT_EQ(locked.status, 429) << locked.body;
    // The lock began a moment ago: 60 s, or 59 once a second went by in between.
    const std::string left = locked.headers.count("retry-after") ? locked.headers.at("retry-after") : "";
    EXPECT_TRUE(left == "60" || left == "59") << left;
    EXPECT_EQ(json::parse(locked.body)["result"], -34);
    EXPECT_EQ(json::parse(locked.body)["message"],
              "account temporarily locked, try again in " + left + " s");
    lockedBodies.push_back(std::regex_replace(locked.body, std::regex("in [0-9]+ s"), "in N s"));
  }
  EXPECT_EQ(lockedBodies[0], lockedBodies[1]) << "a locked account and an unknown name differ";
  EXPECT_EQ(failedBodies[0], failedBodies[1]) << "a wrong password and an unknown name differ";
  EXPECT_EQ(json::parse(get("/v1/faillock?name=jdoe").body)["answer"]["faillock"][0]["failures"],
            3);

  moveClock(50);
  EXPECT_EQ(login("jdoe", "jdoe-secret").status, 429);
  moveClock(61);
  EXPECT_EQ(login("jdoe", "jdoe-secret").status, 200) << "the lock ended after its time";
  // A success resets the count: two failures, a success, two more never reach three.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(login("jdoe", "wrong-again").status, 401);
    EXPECT_EQ(login("jdoe", "wrong-again").status, 401);
    EXPECT_EQ(login("jdoe", "jdoe-secret").status, 200) << "round " << round;
  }
}

TEST_F(LoginGuard, TheCountsSurviveARestart) {
  start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("alice", "wrong-before-restart").status, 401);
  service_.signal(SIGTERM);
  ASSERT_EQ(service_.wait(), 0);
  start();
  EXPECT_EQ(login("alice", "alice-secret").status, 429) << service_.log();
  const qor_test::ProcessResult shown = client({"faillock", "--realm", "system"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("alice  system  3 failures, locked for "), std::string::npos)
      << shown.out;
  // An administrator clears it; the next login goes through.
  const qor_test::ProcessResult reset = client({"--json", "faillock", "--reset", "alice"});
  EXPECT_EQ(json::parse(reset.out)["answer"]["cleared"], 1) << reset.out << reset.err;
  EXPECT_EQ(login("alice", "alice-secret").status, 200);
}

// The failing client (root, the test) waits a doubling delay up to its cap of 1 s for each of
// its answers; jdoe's own login through curl, a client of another uid, does not wait for it.
TEST_F(LoginGuard, AClientThatKeepsFailingIsSlowedAndOthersAreNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 1000";
  const std::string setpriv = qor_test::findProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  start({"--client-delay-cap", "1"});
  grant(service_.config, "jdoe", {47});
  service_.signal(SIGHUP);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login("name-" + std::to_string(i), "guess").status, 401);
  const auto timed = [](const std::function<void()>& run) {
    const auto begin = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  const double slowed = timed([&] { EXPECT_EQ(login("bob", "bob-secret").status, 200); });
  EXPECT_GE(slowed, 0.95) << "the failing client's answer waited its capped delay";
  qor_test::RunOptions options;
  options.unsetEnv = {"LD_PRELOAD"};
  qor_test::ProcessResult jdoe;
  for (int attempt = 0; attempt < 100; ++attempt) {  // until the reload has run
    jdoe = qor_test::runProcess(
        {setpriv, "--reuid", "1000", "--regid", "100", "--clear-groups", "curl", "-s", "-w",
         "\n%{http_code} %{time_total}", "-H", "Content-Type: application/json",
         "--data-binary", R"({"name": "jdoe", "password": "jdoe-secret"})", "--unix-socket",
         service_.socket, "http://localhost/v1/authenticate"},
        options);
    if (jdoe.out.find("\n200 ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const size_t at = jdoe.out.find("\n200 ");
  ASSERT_NE(at, std::string::npos) << jdoe.out << jdoe.err;
  EXPECT_LT(std::stod(jdoe.out.substr(at + 5)), 0.9) << "another client was slowed too";
  // The counts are for those with their own right, which a login's right is not.
  const qor_test::ProcessResult counts = qor_test::runProcess(
      {setpriv, "--reuid", "1000", "--regid", "100", "--clear-groups", "curl", "-s", "-w",
       "\n%{http_code}", "--unix-socket", service_.socket, "http://localhost/v1/faillock"},
      options);
  EXPECT_NE(counts.out.find("lacks right 48"), std::string::npos) << counts.out;
  EXPECT_EQ(counts.out.substr(counts.out.rfind('\n') + 1), "403");
}

// The delay that PAM's modules ask for after a wrong password (0.6 s here, 2 s from pam_unix)
// holds that client's answer and not the worker: with one worker, a lookup asked meanwhile is
// answered first.
TEST_F(LoginGuard, PamsFailureDelayHoldsTheAnswerAndNotTheWorker) {
  startService({"--max-workers", "1", "--failure-delay", "0"}, {"QOR_PAM_SERVICE=qor-delay"});
  HttpConnection failing;
  HttpConnection other;
  ASSERT_TRUE(failing.connect(service_.socket) && other.connect(service_.socket));
  const auto begin = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  ASSERT_TRUE(failing.send(httpRequest("POST", "/v1/authenticate", loginBody("jdoe", "wrong"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker has the login
  ASSERT_TRUE(other.send(httpRequest("GET", "/v1/sid?name=jdoe")));
  EXPECT_EQ(other.read().status, 200);
  const double lookupAnswered = seconds();
  EXPECT_EQ(failing.read().status, 401);
  const double loginAnswered = seconds();
  // Read one after the other, both answers come at once when the worker slept the delay.
  EXPECT_LT(lookupAnswered + 0.2, loginAnswered) << "the lookup waited for the login's delay";
  EXPECT_GE(loginAnswered, 0.4) << "libpam asks for 0.6 s, give or take a quarter";
}

// Every kind of event once, with its fields; then every file the service, qorauth and the test
// wrote is searched for the passwords that went through them.
TEST_F(LoginGuard, TheAuditTrailRecordsEachKindOfEventAndNoPassword) {
  start();
  service_.signal(SIGTERM);
  ASSERT_EQ(service_.wait(), 0);
  grant(service_.config, "jdoe", {45, 47});
  start();
  const std::vector<std::string> passwords = {"jdoe-secret", "Wr0ng-audit-guess",
                                              "realm-login-secret", "carol-new-secret"};
  EXPECT_EQ(login("jdoe", "jdoe-secret").status, 200);
  EXPECT_EQ(login("odd\"na\\me", "Wr0ng-audit-guess").status, 401);
  const qor_test::ProcessResult realm =
      client({"realms", "add", "--name", "Audited", "--directory",
              "ldap://127.0.0.1:9/dc=example,dc=test", "--number", "0", "--login",
              "cn=reader,dc=example,dc=test", "--password-stdin"},
             "realm-login-secret\n");
  EXPECT_EQ(realm.status, 0) << realm.err;
  client({"user", "add", "carol", "--password-stdin"}, "carol-new-secret\n");
  client({"group", "add-member", "wheel", "jdoe"});
  // qorauth in-process writes its own requests to the file that QORAUTH_AUDIT_FILE names.
  const std::string localAudit = folder_ + "/local-audit.jsonl";
  qor_test::RunOptions options;
  options.input = "jdoe-secret\n";
  options.env = {"QORAUTH_AUDIT_FILE=" + localAudit};
  const qor_test::ProcessResult local = qor_test::runProcess(
      {QORAUTH_BINARY, "--local", "--config", service_.config, "authenticate", "jdoe",
       "--password-stdin"},
      options);
  EXPECT_EQ(local.status, 0) << local.err;
  service_.signal(SIGTERM);
  ASSERT_EQ(service_.wait(), 0);

  std::map<std::string, json> byKind;
  for (const json& e : auditEvents()) {
    const std::string kind = e.value("event", "");
    if (kind == "authenticate" && e["result"] != 0) {
      byKind["authenticate failure"] = e;
    } else {
      byKind[kind] = e;
    }
    for (const char* field : {"event", "name", "realm", "client_uid", "result", "time"}) {
      EXPECT_TRUE(e.contains(field)) << field << " in " << e.dump();
    }
  }
  EXPECT_EQ(byKind["authenticate"]["name"], "jdoe");
  EXPECT_EQ(byKind["authenticate"]["realm"], "system");
  EXPECT_EQ(byKind["authenticate"]["client_uid"], 0);
  EXPECT_EQ(byKind["authenticate"]["offline"], false);
  EXPECT_EQ(byKind["authenticate"]["lockout"], "none");
  EXPECT_EQ(byKind["authenticate failure"]["name"], "odd\"na\\me");
  EXPECT_EQ(byKind["authenticate failure"]["lockout"], "counted");
  EXPECT_EQ(byKind["realm_change"]["action"], "realms add");
  EXPECT_EQ(byKind["realm_change"]["name"], "Audited");
  EXPECT_EQ(byKind["principal_change"]["action"], "group add-member");
  EXPECT_EQ(byKind["principal_change"]["members"], json::array({"jdoe"}));
  EXPECT_EQ(byKind["rights_grant"]["members"], json::array({"user:jdoe"}));
  EXPECT_EQ(byKind["rights_grant"]["rights"], json::array({45, 47}));
  const json localEvent = json::parse(readText(localAudit), nullptr, false);
  EXPECT_EQ(localEvent["event"], "authenticate") << readText(localAudit);
  EXPECT_EQ(localEvent["result"], 0);

  size_t searched = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    if (!entry.is_regular_file()) continue;
    ++searched;
    const std::string text = readText(entry.path().string());
    for (const std::string& password : passwords) {
      EXPECT_EQ(text.find(password), std::string::npos) << password << " in " << entry.path();
    }
  }
  EXPECT_GE(searched, 4u) << "the logs, the audit files, the counts and the configuration";
}

}  // namespace
