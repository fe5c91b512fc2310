// Directory paths that go quiet half way, through qorauth against a real slapd behind a proxy
// that stops passing the server's answer on in the middle of a message while it keeps the
// connection open (tests/support/stalling_proxy.h): in the TLS handshake, in the bind answer, in
// the root DSE answer, in the middle of a listing and in a user's password check, over ldap://
// and ldaps://. Each ends within the timeout with a clear error, or through the realm's next URL
// where one works; a change whose answer stalls is not sent twice; a server whose answer has no
// end is refused at the message's header; and a timeout of half a second is half a second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldap.h>

#include "tests/directory/qorauth_directory.h"
#include "tests/support/oversized_answer_server.h"
#include "tests/support/stalling_proxy.h"

namespace {

using namespace qorauth_directory;
using qor_test::LdifGenerator;
using qor_test::ProxyOptions;
using qor_test::ProxyStall;
using qor_test::StallingProxy;
using ::testing::AllOf;
using ::testing::HasSubstr;

const std::vector<std::string> kShortTimeouts = {"QOR_LDAP_TIMEOUT=1",
                                                 "QOR_LDAP_NETWORK_TIMEOUT=1"};
// A bound comfortably above the timeouts involved, for a loaded CI machine.
constexpr double kBound = 4.0;
constexpr int kUsers = 60;
// Keeps the server at TLS 1.2, where each LDAP message travels in a TLS record of its own, so
// that a stall can be put inside the message of choice.
const char kTls12[] = "NORMAL:-VERS-TLS1.3";

// The result and message of a --json reply; a process that printed no JSON (one killed at its
// bound) answers what no test expects.
int resultOf(const Outcome& r) {
  return r.reply.is_object() ? r.reply.value("result", 1000) : 1000;
}
std::string messageOf(const Outcome& r) {
  return r.reply.is_object() ? r.reply.value("message", std::string())
                             : "(no reply; exit " + std::to_string(r.status) + ")";
}

enum class Request { kListUsers, kAuthenticate };

struct StallCase {
  const char* name;
  bool tls;
  ProxyStall stall;
  Request request;
  // Whether a working second URL can take the request over: not once a listing has handed
  // entries on, which cannot be taken back.
  bool nextUrlServes;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

using Unit = ProxyStall::Unit;
// The service connection (0) reads the bind answer (message 0), the root DSE (1, 2) and then
// the user listing (33: its 31st entry), whose groups come on a connection of their own; a
// password check binds on a connection of its own (1) after the service connection's lookup.
const StallCase kStalls[] = {
    {"BindAnswer", false, {Unit::kLdapMessages, 0, 0}, Request::kListUsers, true},
    {"RootDseAnswer", false, {Unit::kLdapMessages, 1, 0}, Request::kListUsers, true},
    {"MidListing", false, {Unit::kLdapMessages, 33, 0}, Request::kListUsers, false},
    {"PasswordCheck", false, {Unit::kLdapMessages, 0, 1}, Request::kAuthenticate, true},
    {"TlsHandshake", true, {Unit::kBytes, 20, 0}, Request::kListUsers, true},
    {"BindAnswerOverTls", true, {Unit::kTlsRecords, 0, 0}, Request::kListUsers, true},
    {"RootDseAnswerOverTls", true, {Unit::kTlsRecords, 1, 0}, Request::kListUsers, true},
    {"MidListingOverTls", true, {Unit::kTlsRecords, 33, 0}, Request::kListUsers, false},
    {"PasswordCheckOverTls", true, {Unit::kTlsRecords, 0, 1}, Request::kAuthenticate, true},
};

class DirectoryStallTest : public DirectoryTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void start(bool tls) {
    qor_test::LdifOptions data;
    data.users = kUsers;
    data.groups = 5;
    qor_test::SlapdOptions options;
    options.tls = tls;
    if (tls) options.tlsCipherSuite = kTls12;
    startDirectory(data, options);
  }
  std::string scheme() const { return GetParam().tls ? "ldaps" : "ldap"; }
  std::string directUrl() const {
    return (GetParam().tls ? slapd_->ldapsUrl() : slapd_->url()) + "/" + slapd_->suffix();
  }
  std::unique_ptr<StallingProxy> proxy(const ProxyStall& stall) {
    ProxyOptions o;
    o.serverPort = GetParam().tls ? slapd_->ldapsPort() : slapd_->port();
    o.stall = stall;
    return std::make_unique<StallingProxy>(o);
  }
  std::string realmOver(const std::string& directory, const std::string& name) {
    return addRealm(directory, slapd_->readerDn(), slapd_->readerPassword(), name);
  }
  Outcome ask(const std::string& realm, std::vector<std::string> env = kShortTimeouts) {
    if (GetParam().tls) env.push_back("LDAPTLS_CACERT=" + slapd_->caFile());
    if (GetParam().request == Request::kAuthenticate) {
      return runJson(
          {"authenticate", LdifGenerator::userName(7), "--realm", realm, "--password-stdin"},
          data_->password(7) + "\n", env);
    }
    return runJson({"users", "--realm", realm}, "", env);
  }
  // What an answer says, without the realm ids that differ between realms: the principals'
  // names, or the authenticated user's name and the number of its groups.
  std::vector<std::string> gist(const json& reply) const {
    if (!reply.is_object() || !reply.contains("answer")) return {};
    const json& answer = reply["answer"];
    if (GetParam().request == Request::kListUsers) {
      return answer.contains("principals") ? principalNames(reply) : std::vector<std::string>();
    }
    const json token = answer.contains("token") ? answer["token"] : json();
    if (!token.is_object()) return {};
    return {token["name"]["name"].get<std::string>(), std::to_string(token["groupSids"].size())};
  }
};

TEST_P(DirectoryStallTest, EndsWithinTheTimeoutOrGoesOnToTheNextUrl) {
  const StallCase& c = GetParam();
  start(c.tls);
  const std::unique_ptr<StallingProxy> alone = proxy(c.stall);
  const std::unique_ptr<StallingProxy> first = proxy(c.stall);
  const std::string base = "/" + slapd_->suffix();
  const std::string direct = realmOver(directUrl(), "Direct");
  const std::string stalling = realmOver(alone->url(scheme()) + base, "Corp");
  const std::string failover =
      realmOver(first->url(scheme()) + base + " " + directUrl(), "Failover");
  const Outcome expected = ask(direct);
  ASSERT_EQ(0, resultOf(expected)) << expected.err;
  ASSERT_FALSE(gist(expected.reply).empty());

  Outcome r = ask(stalling);
  EXPECT_TRUE(alone->stalled()) << "the stall point was never reached";
  EXPECT_EQ(-7, resultOf(r));
  EXPECT_THAT(messageOf(r),
              AllOf(HasSubstr("Directory realm 'Corp': the directory did not answer in time"),
                    HasSubstr(alone->url(scheme()))));
  EXPECT_LT(r.seconds, kBound);

  r = ask(failover);
  EXPECT_TRUE(first->stalled()) << "the stall point was never reached";
  EXPECT_LT(r.seconds, kBound);
  if (c.nextUrlServes) {
    EXPECT_EQ(0, resultOf(r)) << messageOf(r);
    EXPECT_EQ(gist(expected.reply), gist(r.reply));
  } else {
    EXPECT_EQ(-7, resultOf(r));
    EXPECT_THAT(messageOf(r),
                HasSubstr("Directory realm 'Failover': the directory did not answer in time"));
  }
}

INSTANTIATE_TEST_SUITE_P(Stalls, DirectoryStallTest, ::testing::ValuesIn(kStalls),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                           return std::string(info.param.name);
                         });

class DirectoryTimeoutTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    qor_test::LdifOptions data;
    data.users = 10;
    data.groups = 3;
    startDirectory(data);
  }
  std::string realmOver(const std::string& directory, const std::string& name) {
    return addRealm(directory, slapd_->readerDn(), slapd_->readerPassword(), name);
  }
  Outcome lookUp(const std::string& realm, const std::string& timeout) {
    return runJson({"sid", LdifGenerator::userName(3), "--realm", realm}, "",
                   {"QOR_LDAP_TIMEOUT=" + timeout});
  }
};

// The part of a second counts as a part of a second, for libldap's own waits (a server that
// never answers) as for the reads of a message begun (a server that stops half way).
TEST_F(DirectoryTimeoutTest, HalfASecondIsHalfASecond) {
  const std::string base = "/" + slapd_->suffix();
  ProxyOptions slow;
  slow.serverPort = slapd_->port();
  slow.answerDelayMs = 200;
  StallingProxy slowProxy(slow);
  ProxyOptions stalling;
  stalling.serverPort = slapd_->port();
  stalling.stall = {Unit::kLdapMessages, 0, 0};
  StallingProxy stallingProxy(stalling);
  const std::string slowRealm = realmOver(slowProxy.url() + base, "Slow");
  const std::string stallingRealm = realmOver(stallingProxy.url() + base, "Stalling");
  const std::string pausedRealm = realmOver(slapd_->baseUrl(), "Paused");

  Outcome r = lookUp(slowRealm, "0.5");
  EXPECT_EQ(0, resultOf(r)) << "an answer within 0.2 s of each request: " << r.out;

  r = lookUp(stallingRealm, "0.5");
  EXPECT_EQ(-7, resultOf(r)) << r.out;
  EXPECT_GE(r.seconds, 0.5);
  EXPECT_LT(r.seconds, 2.5);

  slapd_->pause();
  r = lookUp(pausedRealm, "0.5");
  slapd_->resume();
  EXPECT_EQ(-7, resultOf(r)) << r.out;
  EXPECT_GE(r.seconds, 0.5);
  EXPECT_LT(r.seconds, 2.5);
}

using DirectoryChangeStallTest = DirectoryTest;

// A change whose answer stops half way ends in time, and is not sent again over a new
// connection: the server may have made it (here it has), and a second add would only be told
// that the entry exists. Read back, the entry is there as sent, so the add succeeds.
TEST_F(DirectoryChangeStallTest, EndsWithinTheTimeoutAndIsNotRepeated) {
  qor_test::LdifOptions data;
  data.users = 5;
  data.groups = 2;
  qor_test::SlapdOptions options;
  options.writer = true;
  startDirectory(data, options);
  ProxyOptions o;
  o.serverPort = slapd_->port();
  o.stall = {Unit::kLdapAnswer, LDAP_RES_ADD, 0};
  StallingProxy proxy(o);
  const std::string realm =
      addRealm(proxy.url() + "/" + slapd_->suffix(), slapd_->writerDn(), slapd_->writerPassword());
  const Outcome r = runJson({"user", "add", "carol", "--realm", realm, "--password-stdin"},
                            "carol-pw\n", kShortTimeouts);
  EXPECT_TRUE(proxy.stalled()) << "the stall point was never reached";
  EXPECT_EQ(0, resultOf(r)) << messageOf(r);
  EXPECT_LT(r.seconds, kBound);
  const qor_test::ProcessResult found =
      slapd_->runTool("ldapsearch", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(), "-LLL",
                                     "-b", slapd_->suffix(), "(uid=carol)", "dn"});
  EXPECT_NE(std::string::npos, found.out.find("dn: uid=carol,")) << found.describe();
}

using DirectoryOversizeTest = DirectoryTest;

// A header that announces 2 GiB is refused as it is read: the process holds no more than it
// does against a server that is not there, give or take the bound, while the server would send
// 160 MiB of the body.
TEST_F(DirectoryOversizeTest, AnAnswerLargerThanTheBoundIsRefusedAtItsHeader) {
  qor_test::OversizedAnswerServer server;
  qor_test::DeadPort dead;
  const std::string base = "/" + std::string(qor_test::kTestSuffix);
  const std::string oversized =
      addRealm(server.url() + base, qor_test::readerDn(), qor_test::kReaderPassword);
  const std::string absent =
      addRealm(dead.url() + base, qor_test::readerDn(), qor_test::kReaderPassword, "Absent");
  const Outcome baseline = runJson({"sid", LdifGenerator::userName(3), "--realm", absent}, "",
                                   kShortTimeouts);
  ASSERT_EQ(-7, resultOf(baseline)) << messageOf(baseline);

  const Outcome r =
      runJson({"sid", LdifGenerator::userName(3), "--realm", oversized}, "", kShortTimeouts);
  EXPECT_TRUE(server.answered()) << r.out;
  EXPECT_EQ(-1, resultOf(r)) << r.out;
  EXPECT_EQ("Directory realm 'Corp': " + server.url() +
                ": the server sent a message larger than 16 MiB, the most one answer may take",
            messageOf(r));
  EXPECT_LT(r.maxRssKb, baseline.maxRssKb + 32 * 1024);
  EXPECT_LT(r.seconds, kBound);
}

}  // namespace
