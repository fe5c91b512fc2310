// The libldap connection against a real slapd, where one process keeps it open: a server that
// restarted is reached again by one reconnect, within the same request; a user's password is
// checked on a connection of its own; listings run side by side, page by page; a change is
// sent again only when it cannot have reached the server (through a proxy that cuts the
// connection where the test says).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "directory/entry_view.h"
#include "directory/ldap_connection.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

using qor_test::LdifGenerator;

class LdapConnectionTest : public ::testing::Test {
 protected:
  void start(int users = 3, int groups = 3, const std::string& sizeLimit = "unlimited") {
    qor_test::LdifOptions data;
    data.users = users;
    data.groups = groups;
    data_ = std::make_unique<LdifGenerator>(data);
    qor_test::SlapdOptions options;
    options.ldif = data_->ldif();
    options.sizeLimit = sizeLimit;
    options.writer = true;
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
    connect(slapd_->port(), slapd_->readerDn(), slapd_->readerPassword());
  }
  // The writer's connection through a cutting proxy in front of the server.
  void startBehindProxy() {
    start();
    proxy_ = std::make_unique<qor_test::CuttingProxy>(slapd_->port());
    connect(proxy_->port(), slapd_->writerDn(), slapd_->writerPassword());
  }
  void connect(int port, const std::string& dn, const std::string& password,
               int secondPort = 0) {
    LdapConnectionOptions o;
    for (const int p : {port, secondPort}) {
      DirectoryServerUrl server;
      server.host = "127.0.0.1";
      server.port = p;
      if (p != 0) o.servers.push_back(server);
    }
    o.bindDn = dn;
    o.password = password;
    o.networkTimeoutMs = 1000;
    o.operationTimeoutMs = 1000;
    connection_ = std::make_unique<LdapConnection>(o);
  }

  DirectoryResult findUser(int i, SearchPage* page) {
    SearchRequest request;
    request.base = slapd_->suffix();
    request.filter = "(uid=" + LdifGenerator::userName(i) + ")";
    request.attributes = {"uid"};
    return connection_->search(request, page);
  }

  // Every user and every group, listed together; the DNs each listing saw.
  DirectoryResult listBoth(int pageSize, std::set<std::string>* users,
                           std::set<std::string>* groups) {
    SearchRequest u;
    u.base = slapd_->suffix();
    u.filter = "(objectClass=posixAccount)";
    u.attributes = {"uid"};
    SearchRequest g = u;
    g.filter = "(|(objectClass=posixGroup)(objectClass=groupOfNames))";
    g.attributes = {"cn", "memberUid"};
    users->clear();
    groups->clear();
    auto into = [](std::set<std::string>* seen) {
      return [seen](const EntryView& e) { EXPECT_TRUE(seen->insert(e.dn()).second) << e.dn(); };
    };
    return connection_->searchTogether({{u, into(users)}, {g, into(groups)}}, pageSize);
  }

  DirectoryResult addPerson(const std::string& name) {
    return connection_->add("cn=" + name + "," + slapd_->suffix(),
                            {{DirectoryModification::Operation::kAdd, "objectClass", {"person"}},
                             {DirectoryModification::Operation::kAdd, "cn", {name}},
                             {DirectoryModification::Operation::kAdd, "sn", {name}}});
  }
  bool exists(const std::string& name) {
    const qor_test::ProcessResult r = slapd_->runTool(
        "ldapsearch", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(), "-LLL", "-s", "base",
                       "-b", "cn=" + name + "," + slapd_->suffix(), "1.1"});
    return r.status == 0;
  }

  std::unique_ptr<LdifGenerator> data_;
  std::unique_ptr<qor_test::SlapdServer> slapd_;
  std::unique_ptr<qor_test::CuttingProxy> proxy_;
  std::unique_ptr<LdapConnection> connection_;
};

TEST_F(LdapConnectionTest, ARestartedServerIsReachedAgainByOneReconnect) {
  start();
  SearchPage page;
  ASSERT_TRUE(findUser(1, &page).ok());
  slapd_->restart();
  const DirectoryResult r = findUser(2, &page);
  EXPECT_TRUE(r.ok()) << r.text;
  ASSERT_EQ(1u, page.entries.size());
  EXPECT_EQ(LdifGenerator::userName(2), page.entries[0].first("uid"));
}

// A change whose answer is lost after it reached the server is never sent again: the server
// made it, and a second add would be refused as "entry exists".
TEST_F(LdapConnectionTest, AChangeWhoseAnswerIsLostIsNotSentAgain) {
  startBehindProxy();
  SearchPage page;
  ASSERT_TRUE(findUser(1, &page).ok());  // a connection in use, not one the change opens
  qor_test::Cut cut;
  cut.op = qor_test::LdapOp::kAdd;
  cut.mode = qor_test::Cut::Mode::kDropAnswer;
  proxy_->arm(cut);
  DirectoryResult r = addPerson("dropped");
  EXPECT_EQ(DirectoryStatus::kAnswerLost, r.status) << r.text;
  EXPECT_NE(std::string::npos, r.text.find("after the add of cn=dropped,")) << r.text;
  EXPECT_EQ(1, proxy_->forwarded(qor_test::LdapOp::kAdd));
  EXPECT_TRUE(exists("dropped"));

  cut.mode = qor_test::Cut::Mode::kHoldAnswer;
  proxy_->arm(cut);
  r = addPerson("late");
  EXPECT_EQ(DirectoryStatus::kAnswerLate, r.status) << r.text;
  EXPECT_EQ(2, proxy_->forwarded(qor_test::LdapOp::kAdd));
  EXPECT_TRUE(exists("late"));
  // The connection serves the next change.
  EXPECT_TRUE(addPerson("next").ok());
}

// A server that restarted or dropped the idle connection has closed it: the connection sees it
// before it sends a change, opens again, and sends the change once.
TEST_F(LdapConnectionTest, AConnectionClosedWhileIdleIsOpenedAgainBeforeAChange) {
  startBehindProxy();
  SearchPage page;
  ASSERT_TRUE(findUser(1, &page).ok());
  proxy_->dropConnections();
  const DirectoryResult r = addPerson("after-drop");
  EXPECT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(1, proxy_->forwarded(qor_test::LdapOp::kAdd));
  EXPECT_TRUE(exists("after-drop"));
}

// A server that shuts down answers what is in flight "unavailable", an overloaded one "busy":
// the change was not made, and the directory could not serve it (not a refusal of the change
// itself); a search it refused is asked once more on a new connection.
TEST_F(LdapConnectionTest, AServerBusyOrGoingAwayCouldNotServeTheRequest) {
  startBehindProxy();
  SearchPage page;
  ASSERT_TRUE(findUser(1, &page).ok());
  for (const int code : {51, 52}) {
    SCOPED_TRACE(code);
    const std::string name = "refused" + std::to_string(code);
    qor_test::Cut cut;
    cut.op = qor_test::LdapOp::kAdd;
    cut.mode = qor_test::Cut::Mode::kRefuse;
    cut.resultCode = code;
    proxy_->arm(cut);
    DirectoryResult r = addPerson(name);
    EXPECT_EQ(DirectoryStatus::kUnreachable, r.status) << r.text;
    EXPECT_FALSE(exists(name));

    cut.op = qor_test::LdapOp::kSearch;
    proxy_->arm(cut);
    r = findUser(2, &page);
    EXPECT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(1u, page.entries.size());
  }
}

// Pinned to the server that took the first change of an operation, the connection does not
// move on to the next server of its list when that one goes away: the next server may not have
// the change yet (a replica), and the rest of the operation would act on an entry that is not
// as the first change left it there.
TEST_F(LdapConnectionTest, APinnedConnectionStaysWithItsServer) {
  start();
  qor_test::SlapdOptions options;
  options.writer = true;
  qor_test::SlapdServer second(options);
  second.start();
  connect(slapd_->port(), slapd_->writerDn(), slapd_->writerPassword(), second.port());
  ASSERT_TRUE(addPerson("first-step").ok());
  connection_->pinServer(slapd_->url());
  slapd_->stop();
  DirectoryResult r = connection_->modify(
      "cn=first-step," + slapd_->suffix(),
      {{DirectoryModification::Operation::kReplace, "sn", {"second-step"}}});
  EXPECT_EQ(DirectoryStatus::kUnreachable, r.status) << r.text;
  EXPECT_NE(std::string::npos, r.text.find("not sent to another")) << r.text;
  SearchPage page;
  EXPECT_EQ(DirectoryStatus::kUnreachable, findUser(1, &page).status);

  connection_->pinServer(std::string());
  EXPECT_TRUE(addPerson("elsewhere").ok());
  EXPECT_EQ(second.url(), connection_->serverText());
}

TEST_F(LdapConnectionTest, PasswordsAreCheckedOnAConnectionOfTheirOwn) {
  start();
  EXPECT_TRUE(connection_->checkPassword(data_->userDn(1), data_->password(1), nullptr).ok());
  const DirectoryResult wrong = connection_->checkPassword(data_->userDn(1), "wrong", nullptr);
  EXPECT_EQ(DirectoryStatus::kInvalidCredentials, wrong.status);
  EXPECT_EQ(DirectoryStatus::kInvalidCredentials,
            connection_->checkPassword(data_->userDn(1), "", nullptr).status);
  // The service connection still searches with the service login.
  SearchPage page;
  SearchRequest request;
  request.base = slapd_->suffix();
  request.filter = "(uid=" + LdifGenerator::userName(1) + ")";
  request.attributes = {"uid", "userPassword"};
  ASSERT_TRUE(connection_->search(request, &page).ok());
  ASSERT_EQ(1u, page.entries.size());
  EXPECT_FALSE(page.entries[0].has("userpassword")) << "the reader may not read it; a user could";
}

// slapd keeps one paged search per connection: listings side by side must not end each other.
TEST_F(LdapConnectionTest, ListingsSideBySideEachSeeEveryEntryOnce) {
  start(23, 11);
  std::set<std::string> users, groups;
  DirectoryResult r = listBoth(4, &users, &groups);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(23u, users.size());
  EXPECT_LT(11u, groups.size());  // the nested chain and the loop besides
  EXPECT_EQ(1u, users.count(data_->userDn(22)));

  // A server that restarted between two requests: one reconnect, and the same answer.
  const size_t groupCount = groups.size();
  slapd_->restart();
  r = listBoth(4, &users, &groups);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(23u, users.size());
  EXPECT_EQ(groupCount, groups.size());
}

TEST_F(LdapConnectionTest, ASizeLimitInOneListingFailsThemAll) {
  start(23, 3, "size.soft=10 size.prtotal=10");
  std::set<std::string> users, groups;
  const DirectoryResult r = listBoth(4, &users, &groups);
  EXPECT_EQ(DirectoryStatus::kSizeLimitExceeded, r.status);
  EXPECT_NE(std::string::npos, r.text.find("size limit cut the listing short")) << r.text;
  // The connection serves the next request.
  SearchPage page;
  EXPECT_TRUE(findUser(1, &page).ok());
  EXPECT_EQ(1u, page.entries.size());
}

}  // namespace
