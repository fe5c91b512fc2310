// What a directory realm answers when its directory fails, through qorauth against a real
// slapd: a server stopped and restarted, one that accepts and never answers, a dead first URL,
// a refused service login, TLS with a trusted and an untrusted CA, a size limit, and the engine
// without the plug-in. Each failure with its text and the time bound it keeps; the timeouts are
// set short for the tests (QOR_LDAP_TIMEOUT, QOR_LDAP_NETWORK_TIMEOUT: 1 s).
#include "tests/directory/qorauth_directory.h"

#include <unistd.h>

namespace {

using namespace qorauth_directory;
using qor_test::LdifGenerator;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kShortTimeouts = {"QOR_LDAP_TIMEOUT=1",
                                                 "QOR_LDAP_NETWORK_TIMEOUT=1"};
// A bound comfortably above the timeouts involved, for a loaded CI machine.
constexpr double kBound = 4.0;

class DirectoryFaultTest : public DirectoryTest {
 protected:
  void start(qor_test::SlapdOptions options = {}) {
    qor_test::LdifOptions data;
    data.users = 20;
    data.groups = 5;
    startDirectory(data, options);
  }
  Outcome authenticate(const std::string& realm, int user = 7, std::vector<std::string> env = {}) {
    env.insert(env.end(), kShortTimeouts.begin(), kShortTimeouts.end());
    return runJson(
        {"authenticate", LdifGenerator::userName(user), "--realm", realm, "--password-stdin"},
        data_->password(user) + "\n", env);
  }
};

TEST_F(DirectoryFaultTest, AServerStoppedMidRunIsAClearErrorAndServesAgainAfterItsRestart) {
  start();
  const std::string realm = addRealmForSlapd();
  ASSERT_EQ(0, authenticate(realm).status);
  const Outcome sid = run({"sid", LdifGenerator::userName(7), "--realm", realm});
  ASSERT_EQ(0, sid.status);

  slapd_->stop();
  Outcome r = authenticate(realm);
  EXPECT_EQ(-7, r.reply["result"]);
  EXPECT_EQ("Directory realm 'Corp' cannot reach its directory: " + slapd_->url() +
                ": Can't contact LDAP server",
            r.reply["message"]);
  EXPECT_LT(r.seconds, kBound);
  // A wrong password is another error than a directory that cannot be reached.
  slapd_->restart();
  r = runJson({"authenticate", LdifGenerator::userName(7), "--realm", realm, "--password-stdin"},
              "wrong\n");
  EXPECT_EQ(-2, r.reply["result"]);
  slapd_->stop();

  // While it is down, the realm claims the SIDs of its own domain and lets others pass.
  r = runJson({"name", sid.out.substr(0, sid.out.size() - 1)}, "", kShortTimeouts);
  EXPECT_EQ(-7, r.reply["result"]);
  EXPECT_THAT(r.reply["message"].get<std::string>(), HasSubstr("cannot reach its directory"));
  EXPECT_LT(r.seconds, kBound);
  r = runJson({"name", "S-1-22-1-1000"}, "", kShortTimeouts);
  EXPECT_EQ(0, r.reply["result"]);
  EXPECT_EQ("jdoe", r.reply["answer"]["name"]["name"]);

  slapd_->restart();
  EXPECT_EQ(0, authenticate(realm).status);
}

TEST_F(DirectoryFaultTest, AServerThatAcceptsAndNeverAnswersEndsWithinTheTimeout) {
  start();
  const std::string realm = addRealmForSlapd();
  slapd_->pause();
  const Outcome r = authenticate(realm);
  slapd_->resume();
  EXPECT_EQ(-7, r.reply["result"]);
  // libldap mostly ends the wait with "timed out", at times with "server down"; both are bound.
  EXPECT_THAT(r.reply["message"].get<std::string>(),
              AllOf(AnyOf(HasSubstr("Directory realm 'Corp': the directory did not answer in time"),
                          HasSubstr("Directory realm 'Corp' cannot reach its directory")),
                    HasSubstr(slapd_->url())));
  EXPECT_LT(r.seconds, kBound);
}

TEST_F(DirectoryFaultTest, TheNextUrlServesWhenTheFirstIsDeadOrHung) {
  start();
  qor_test::DeadPort dead;
  qor_test::SilentListener hung;
  const std::string base = "/" + slapd_->suffix();
  const std::string overDead = addRealm(dead.url() + base + " " + slapd_->baseUrl(),
                                        slapd_->readerDn(), slapd_->readerPassword(), "OverDead");
  const std::string overHung = addRealm(hung.url() + base + " " + slapd_->baseUrl(),
                                        slapd_->readerDn(), slapd_->readerPassword(), "OverHung");
  const std::string noneLive = addRealm(dead.url() + base + " " + hung.url() + base,
                                        slapd_->readerDn(), slapd_->readerPassword(), "NoneLive");

  Outcome r = authenticate(overDead);
  EXPECT_EQ(0, r.reply["result"]) << r.out;
  EXPECT_LT(r.seconds, kBound);
  r = authenticate(overHung);
  EXPECT_EQ(0, r.reply["result"]) << r.out;
  EXPECT_LT(r.seconds, kBound);

  r = authenticate(noneLive);
  EXPECT_EQ(-7, r.reply["result"]);
  EXPECT_THAT(r.reply["message"].get<std::string>(),
              AllOf(HasSubstr(dead.url() + ": Can't contact LDAP server"), HasSubstr(hung.url())));
  EXPECT_LT(r.seconds, kBound);
}

TEST_F(DirectoryFaultTest, ARefusedServiceLoginNamesTheRealmAndTheLoginNeverThePassword) {
  start();
  const std::string password = "not-the-reader-secret";
  const std::string realm = addRealm(slapd_->baseUrl(), slapd_->readerDn(), password);
  const Outcome r = runJson({"users", "--realm", realm}, "", kShortTimeouts);
  EXPECT_EQ(-7, r.reply["result"]);
  EXPECT_THAT(
      r.reply["message"].get<std::string>(),
      HasSubstr("Directory realm 'Corp': the directory refused the service login " +
                slapd_->readerDn() + ": " + slapd_->url() + ": bind refused: Invalid credentials"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(password)));
  EXPECT_LT(r.seconds, kBound);
}

TEST_F(DirectoryFaultTest, TlsVerifiesTheCertificateAndRefusesAnUntrustedOne) {
  qor_test::SlapdOptions options;
  options.tls = true;
  start(options);
  const std::string base = "/" + slapd_->suffix();
  const std::string ldaps =
      addRealm(slapd_->ldapsUrl() + base, slapd_->readerDn(), slapd_->readerPassword(), "Ldaps");
  const std::string startTls = addRealm(slapd_->baseUrl() + "????x-starttls", slapd_->readerDn(),
                                        slapd_->readerPassword(), "StartTls");
  const std::string trusted = "LDAPTLS_CACERT=" + slapd_->caFile();
  const std::string untrusted = "LDAPTLS_CACERT=" + slapd_->untrustedCaFile();

  for (const std::string& realm : {ldaps, startTls}) {
    Outcome r = authenticate(realm, 7, {trusted});
    EXPECT_EQ(0, r.reply["result"]) << r.out;
    r = authenticate(realm, 7, {untrusted});
    EXPECT_EQ(-7, r.reply["result"]);
    EXPECT_THAT(
        r.reply["message"].get<std::string>(),
        AllOf(HasSubstr("cannot reach its directory"),
              HasSubstr("the server's certificate must be valid for 127.0.0.1 and signed by "
                        "a trusted CA (" +
                        slapd_->untrustedCaFile() + ")")));
    EXPECT_LT(r.seconds, kBound);
    // The agent's setting names the CA over the client library's.
    r = authenticate(realm, 7, {untrusted, "QOR_LDAP_CACERT=" + slapd_->caFile()});
    EXPECT_EQ(0, r.reply["result"]) << r.out;
  }
  const Outcome r = authenticate(startTls, 7, {untrusted});
  EXPECT_THAT(r.reply["message"].get<std::string>(), HasSubstr("StartTLS failed"));
}

TEST_F(DirectoryFaultTest, AServerThatCapsPagedSearchesTooCannotCutAListingShort) {
  qor_test::SlapdOptions capped;
  capped.sizeLimit = "10";  // slapd's limit then caps the paged total as well
  start(capped);
  const std::string realm = addRealmForSlapd();
  const Outcome r = runJson({"users", "--realm", realm}, "", {"QOR_LDAP_PAGE_SIZE=4"});
  EXPECT_EQ(-1, r.reply["result"]);
  EXPECT_THAT(r.reply["message"].get<std::string>(),
              HasSubstr("the server's size limit cut the listing short after 10 entries"));
  EXPECT_TRUE(r.reply["answer"].value("principals", json::array()).empty()) << r.out;
}

TEST_F(DirectoryFaultTest, PagesGoPastALimitOnUnpagedSearches) {
  qor_test::SlapdOptions forced;
  forced.sizeLimit = "size.soft=5 size.prtotal=unlimited";
  start(forced);
  const std::string realm = addRealmForSlapd();
  const Outcome r = runJson({"users", "--realm", realm}, "", {"QOR_LDAP_PAGE_SIZE=4"});
  EXPECT_EQ(0, r.reply["result"]) << r.out;
  EXPECT_EQ(25u, r.reply["answer"]["principals"].size());
}

// The engine library alone, in a folder without the plug-in, still answers directory realms
// with "unsupported authentication type".
TEST_F(DirectoryFaultTest, WithoutThePluginDirectoryRealmsAreUnsupported) {
  start();
  const std::string realm = addRealmForSlapd();
  const std::filesystem::path alone = folder_ / "engine-alone";
  std::filesystem::create_directories(alone);
  const std::filesystem::path engine = QOR_ENGINE_LIBRARY;
  std::filesystem::copy_file(engine, alone / engine.filename());
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + alone.string()};
  Outcome r = run({"plugins"}, "", env);
  EXPECT_THAT(r.out, HasSubstr("state         not installed"));
  r = runJson({"sid", LdifGenerator::userName(1), "--realm", realm}, "", env);
  EXPECT_EQ(-7, r.reply["result"]);
  EXPECT_EQ("unsupported authentication type", r.reply["message"]);
}

}  // namespace
