// The directory test fixture itself (tests/support/slapd_server.h): a real slapd starts with the
// generated data, the accounts bind, TLS trusts our CA and refuses another, the faults it
// simulates behave as the back end's tests expect, and no server outlives its fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_pair.h"
#include "tests/support/slapd_server.h"

namespace {

using qor_test::DirectorySchema;
using qor_test::LdifGenerator;
using qor_test::LdifOptions;
using qor_test::ProcessResult;
using qor_test::RunOptions;
using qor_test::SlapdOptions;
using qor_test::SlapdServer;
using ::testing::HasSubstr;

// Signal 0 delivers nothing and only checks that the pid exists. A child that has ended but has
// not been waited for still counts as existing, so true also means that it was reaped. Any error
// other than ESRCH counts as still there.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Keeps a tool that hangs from hanging the test: the run ends after ms milliseconds and reports
// timedOut. The env strings have the form NAME=value.
RunOptions bounded(int ms, std::vector<std::string> env = {}) {
  RunOptions o;
  o.timeoutMs = ms;
  o.env = std::move(env);
  return o;
}

// A simple bind through the real client. Callers read the LDAP result from the exit status: 0 for
// a successful bind, 49 for a wrong password. The default of 5 s is an upper bound for a healthy
// server, while tests that expect silence pass a short one.
ProcessResult whoami(const SlapdServer& s, const std::string& dn, const std::string& password,
                     const RunOptions& o = bounded(5000)) {
  return s.runTool("ldapwhoami", {"-D", dn, "-w", password}, o);
}

// Entries in ldapsearch's LDIF: "dn: " lines, and "dn:: " for DNs it prints in base64 (UTF-8).
int countEntries(const std::string& ldif) {
  // The first entry has no newline before it, so the loop below cannot find it. For "dn: a\n\ndn::
  // b\n" this gives 1 and the loop adds 1, which makes 2.
  int n = ldif.compare(0, 3, "dn:") == 0 ? 1 : 0;
  // Only "dn:" at the start of a line counts. LDIF begins a folded continuation line with a space,
  // so a long value that wraps cannot add to the count.
  for (size_t at = ldif.find("\ndn:"); at != std::string::npos; at = ldif.find("\ndn:", at + 1)) {
    ++n;
  }
  return n;
}

TEST(SlapdFixture, StartsWithTheDataAndTheAccountsBind) {
  LdifOptions data;
  data.users = 20;
  data.groups = 5;
  LdifGenerator generator(data);
  SlapdOptions options;
  // The awkward entries are built from the same generator as the plain ones. Both go into one
  // load, so the searches below see them side by side.
  options.ldif = generator.ldif() + qor_test::awkwardLdif(generator);
  SlapdServer slapd(options);
  slapd.start();
  ASSERT_TRUE(slapd.running());

  ProcessResult r = whoami(slapd, slapd.readerDn(), slapd.readerPassword());
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("dn:" + slapd.readerDn()));
  r = whoami(slapd, generator.userDn(7), generator.password(7));
  EXPECT_EQ(r.status, 0) << r.describe();
  // Same DN as the successful bind above, so the password alone explains the 49.
  EXPECT_EQ(whoami(slapd, generator.userDn(7), "wrong").status, 49) << "invalid credentials";
  // One string serves for both the DN and the password below, so the two belong to the same user.
  const std::string utf8 = qor_test::AwkwardNames::kUtf8;
  r = whoami(slapd, qor_test::awkwardUserDn(generator, utf8), qor_test::awkwardPassword(utf8));
  EXPECT_EQ(r.status, 0) << r.describe();

  // The reader sees every user but no password hash.
  r = slapd.runTool("ldapsearch", {"-LLL", "-D", slapd.readerDn(), "-w", slapd.readerPassword(),
                                   "-b", generator.peopleDn(), "(objectClass=posixAccount)"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The filter decides the count: an awkward user that is no posixAccount is left out, so a change
  // to the awkward set may have to change the 4.
  EXPECT_EQ(countEntries(r.out), 20 + 4) << "20 users and 4 awkward ones with a uidNumber";
  // The search names no attributes and so asks for every user attribute. A hash that is missing
  // here was withheld by the server, not left out of the request.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("userPassword")));
  // The group name is escaped before it enters the filter. Otherwise a character such as * or ( in
  // it would be read as filter syntax instead of being matched literally.
  r = slapd.runTool(
      "ldapsearch",
      {"-LLL", "-D", slapd.readerDn(), "-w", slapd.readerPassword(), "-b", generator.groupsDn(),
       "(cn=" + qor_test::escapeFilterValue(qor_test::AwkwardNames::kGroup) + ")", "memberUid"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The value comes back unescaped. The doubled backslash belongs to the C++ literal, so the
  // output holds just one.
  EXPECT_THAT(r.out, HasSubstr("memberUid: star*(paren)\\back"));
}

TEST(SlapdFixture, TlsTrustsItsCaAndRefusesAnother) {
  SlapdOptions options;
  options.tls = true;
  SlapdServer slapd(options);
  slapd.start();
  // libldap reads this variable in place of its configured CA file. It is set for the child
  // process only, so the two CAs can alternate within one test.
  const std::string trusted = "LDAPTLS_CACERT=" + slapd.caFile();
  const std::string untrusted = "LDAPTLS_CACERT=" + slapd.untrustedCaFile();
  const std::vector<std::string> bind = {"-D", slapd.readerDn(), "-w", slapd.readerPassword()};

  // The ldaps run needs its own URL, so it is built as a full command line for runProcess, with
  // the program name put in front last. The StartTLS run goes through runTool.
  std::vector<std::string> ldaps = {"-x", "-H", slapd.ldapsUrl()};
  ldaps.insert(ldaps.end(), bind.begin(), bind.end());
  ldaps.insert(ldaps.begin(), "ldapwhoami");
  ProcessResult r = qor_test::runProcess(ldaps, bounded(5000, {trusted}));
  EXPECT_EQ(r.status, 0) << "ldaps:// " << r.describe();
  std::vector<std::string> startTls = bind;
  // With the doubled Z the client gives up if StartTLS fails. A single Z would carry on in clear
  // text, and the run with the wrong CA below could then succeed.
  startTls.push_back("-ZZ");
  r = slapd.runTool("ldapwhoami", startTls, bounded(5000, {trusted}));
  EXPECT_EQ(r.status, 0) << "StartTLS " << r.describe();

  // Command, account and server are the same as in the run that succeeded. Only the CA differs, so
  // the failure comes from the certificate check.
  r = qor_test::runProcess(ldaps, bounded(5000, {untrusted}));
  EXPECT_NE(r.status, 0) << "ldaps:// with another CA must fail";
  r = slapd.runTool("ldapwhoami", startTls, bounded(5000, {untrusted}));
  EXPECT_NE(r.status, 0) << "StartTLS with another CA must fail";
}

TEST(SlapdFixture, StopRestartAndPause) {
  // Declared outside the block so that the pid can still be checked once the destructor has run.
  pid_t first = 0;
  {
    SlapdServer slapd;
    slapd.start();
    first = slapd.pid();
    const int port = slapd.port();

    slapd.restart();
    // Clients hold a URL with the port in it, so a restart has to come back on the same one.
    EXPECT_EQ(slapd.port(), port);
    EXPECT_TRUE(processGone(first));
    EXPECT_EQ(whoami(slapd, slapd.readerDn(), slapd.readerPassword()).status, 0);

    slapd.pause();  // accepts, never answers
    ProcessResult r = whoami(slapd, slapd.readerDn(), slapd.readerPassword(), bounded(300));
    // A timeout, not an error status: a paused server does not refuse the client but leaves it
    // waiting. Back-end tests need the two kinds of outage kept apart.
    EXPECT_TRUE(r.timedOut);
    slapd.resume();
    EXPECT_EQ(whoami(slapd, slapd.readerDn(), slapd.readerPassword()).status, 0);

    slapd.pause();
    // Read again because the restart replaced the process. The earlier pid is already known to be
    // gone and would prove nothing here.
    first = slapd.pid();  // stopped while paused, then by the destructor
  }
  EXPECT_TRUE(processGone(first)) << "no slapd outlives its fixture";

  qor_test::DeadPort dead;
  ProcessResult r = qor_test::runProcess({"ldapwhoami", "-x", "-H", dead.url()}, bounded(2000));
  // The client library reports an unreachable server as -1, which becomes 255 as an exit status.
  // The bound of 2 s is not meant to be reached.
  EXPECT_EQ(r.status, 255) << "refused at once: " << r.describe();
  qor_test::SilentListener silent;
  r = qor_test::runProcess({"ldapwhoami", "-x", "-H", silent.url()}, bounded(300));
  EXPECT_TRUE(r.timedOut);
}

// A write on either half reaches the other, and one made while a half is stopped reaches it
// after its restart; inSync() tells both apart from agreement.
TEST(SlapdFixture, PairReplicatesBothWaysAndAcrossARestart) {
  LdifOptions data;
  data.users = 5;
  LdifGenerator generator(data);
  SlapdOptions options;
  options.ldif = generator.ldif();
  qor_test::SlapdPair pair(options);
  pair.start();
  std::string why;
  ASSERT_TRUE(pair.inSync(&why)) << why;
  EXPECT_NE(pair.a().port(), pair.b().port());
  EXPECT_EQ(pair.baseUrls(), pair.a().baseUrl() + " " + pair.b().baseUrl());

  // Writes as the root DN of the given half, with the change record on standard input. A replace
  // works whether or not the entry already has a description.
  const auto describe = [&](qor_test::SlapdServer& half, int user, const std::string& text) {
    RunOptions o = bounded(5000);
    o.input = "dn: " + generator.userDn(user) + "\nchangetype: modify\nreplace: description\n" +
              "description: " + text + "\n";
    const ProcessResult r =
        half.runTool("ldapmodify", {"-D", half.rootDn(), "-w", half.rootPassword()}, o);
    EXPECT_EQ(r.status, 0) << r.describe();
  };
  // The exit status is not checked here. A failed search returns text without the expected value,
  // so the caller's HasSubstr fails instead.
  const auto descriptionOn = [&](const qor_test::SlapdServer& half, int user) {
    const ProcessResult r = half.runTool(
        "ldapsearch", {"-LLL", "-D", half.rootDn(), "-w", half.rootPassword(), "-b",
                       generator.userDn(user), "-s", "base", "description"});
    return r.out;
  };
  // The two writes touch different users, so they cannot conflict and each one tests a single
  // direction.
  describe(pair.a(), 1, "from-a");
  describe(pair.b(), 2, "from-b");
  // Replication runs in the background, so reading the other half straight after a write would be
  // a race. The wait has to come first.
  ASSERT_TRUE(pair.waitInSync(10000, &why)) << why;
  EXPECT_THAT(descriptionOn(pair.b(), 1), HasSubstr("description: from-a"));
  EXPECT_THAT(descriptionOn(pair.a(), 2), HasSubstr("description: from-b"));

  // The pid is saved before the stop so that the check afterwards asks about the process that was
  // running.
  const pid_t stopped = pair.b().pid();
  pair.b().stop();
  EXPECT_TRUE(processGone(stopped));
  EXPECT_FALSE(pair.inSync(&why));
  EXPECT_EQ(why, "b does not run");
  // Nothing can receive this write on b yet. If b shows it later, it caught up after its restart.
  describe(pair.a(), 3, "while-b-was-down");
  pair.b().restart();
  ASSERT_TRUE(pair.waitInSync(10000, &why)) << why;
  EXPECT_THAT(descriptionOn(pair.b(), 3), HasSubstr("description: while-b-was-down"));
}

TEST(SlapdFixture, AdProfileSaysActiveDirectory) {
  LdifOptions data;
  // The generator and the server each have their own schema setting. Both must be the same, or the
  // entries would not fit the schema of the server that loads them.
  data.schema = DirectorySchema::kAd;
  data.users = 5;
  data.groups = 3;
  LdifGenerator generator(data);
  SlapdOptions options;
  options.schema = DirectorySchema::kAd;
  options.ldif = generator.ldif() + qor_test::awkwardLdif(generator);
  SlapdServer slapd(options);
  slapd.start();
  // An empty base with scope base reads the root DSE, where a server describes itself. No account
  // is given, so this must work before any bind.
  ProcessResult r = slapd.runTool("ldapsearch", {"-LLL", "-s", "base", "-b", "",
                                                 "supportedCapabilities", "defaultNamingContext"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("supportedCapabilities: 1.2.840.113556.1.4.800"));
  EXPECT_THAT(r.out, HasSubstr("defaultNamingContext: dc=example,dc=test"));
  EXPECT_EQ(whoami(slapd, generator.userDn(2), generator.password(2)).status, 0);
}

TEST(SlapdFixture, SizeLimitForcesPagingAndRfc2307bisNests) {
  LdifOptions data;
  data.schema = DirectorySchema::kRfc2307bis;
  data.users = 600;
  data.groups = 50;
  LdifGenerator generator(data);
  SlapdOptions options;
  options.schema = DirectorySchema::kRfc2307bis;
  // The soft limit stops a plain search at 500 entries, and prtotal lifts the cap on the total of
  // a paged one. With 600 users the first search must fail and the second can finish.
  options.sizeLimit = "size.soft=500 size.prtotal=unlimited";
  options.writer = true;
  options.ldif = generator.ldif();
  SlapdServer slapd(options);
  slapd.start();
  const std::vector<std::string> reader = {
      "-LLL", "-D", slapd.readerDn(), "-w", slapd.readerPassword(), "-b", generator.peopleDn()};
  std::vector<std::string> args = reader;
  // Asking for "1.1" returns no attributes, which leaves the dn lines that countEntries needs.
  args.insert(args.end(), {"(uid=*)", "1.1"});
  ProcessResult r = slapd.runTool("ldapsearch", args);
  EXPECT_EQ(r.status, 4) << "sizeLimitExceeded without paging";
  args = reader;
  // Pages of 200 take 600 users in three rounds, and noprompt keeps ldapsearch from waiting for a
  // key between them. Options must precede the filter, so the arguments are built afresh from
  // reader.
  args.insert(args.end(), {"-E", "pr=200/noprompt", "(uid=*)", "1.1"});
  r = slapd.runTool("ldapsearch", args);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(countEntries(r.out), 600);

  r = slapd.runTool("ldapsearch", {"-LLL", "-D", slapd.readerDn(), "-w", slapd.readerPassword(),
                                   "-b", generator.nestedGroupDn(1), "-s", "base", "member"});
  // Group 2 is listed in group 1 by its own DN, so a reader has to follow it to find the users
  // inside.
  EXPECT_THAT(r.out, HasSubstr("member: " + generator.nestedGroupDn(2)));

  // The writer may add, and an online add as the root DN works.
  RunOptions add;
  // The class groupOfNames requires at least one member, so the entry names a user that exists.
  add.input = qor_test::LdifEntry("cn=added," + generator.groupsDn())
                  .add("objectClass", "groupOfNames")
                  .add("cn", "added")
                  .add("member", generator.userDn(1))
                  .text();
  r = slapd.runTool("ldapadd", {"-D", slapd.writerDn(), "-w", slapd.writerPassword()}, add);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_NO_THROW(slapd.add(qor_test::awkwardLdif(generator)));
}

TEST(SlapdFixture, AFailedStartSaysWhy) {
  SlapdOptions options;
  // The entry is well formed, and only its place in the tree is wrong. The failure therefore comes
  // from loading the data, not from parsing it.
  options.ldif = "dn: cn=elsewhere,dc=other\nobjectClass: organizationalRole\ncn: elsewhere\n";
  SlapdServer slapd(options);
  try {
    slapd.start();
    // FAIL leaves the test at once, so the last check runs only after the expected exception.
    FAIL() << "an entry outside the suffix must not load";
  } catch (const qor_test::SlapdError& e) {
    EXPECT_THAT(e.what(), HasSubstr("slapadd"));
    EXPECT_THAT(e.what(), HasSubstr("cn=elsewhere,dc=other")) << "slapadd's own words";
  }
  EXPECT_FALSE(slapd.running());
}

}  // namespace
