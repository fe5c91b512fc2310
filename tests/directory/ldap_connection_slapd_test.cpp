// The libldap connection against a real slapd, where one process keeps it open: a server that
// restarted is reached again by one reconnect, within the same request; a user's password is
// checked on a connection of its own; listings run side by side, page by page.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "directory/ldap_connection.h"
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
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
    LdapConnectionOptions o;
    DirectoryServerUrl server;
    server.host = "127.0.0.1";
    server.port = slapd_->port();
    o.servers = {server};
    o.bindDn = slapd_->readerDn();
    o.password = slapd_->readerPassword();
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
      return [seen](DirectoryEntry& e) { EXPECT_TRUE(seen->insert(e.dn).second) << e.dn; };
    };
    return connection_->searchTogether({{u, into(users)}, {g, into(groups)}}, pageSize);
  }

  std::unique_ptr<LdifGenerator> data_;
  std::unique_ptr<qor_test::SlapdServer> slapd_;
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
