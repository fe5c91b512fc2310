// The libldap connection against a real slapd, where one process keeps it open: a server that
// restarted is reached again by one reconnect, within the same request; a user's password is
// checked on a connection of its own.
#include <gtest/gtest.h>

#include <string>

#include "directory/ldap_connection.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

using qor_test::LdifGenerator;

class LdapConnectionTest : public ::testing::Test {
 protected:
  void start() {
    qor_test::LdifOptions data;
    data.users = 3;
    data.groups = 3;
    data_ = std::make_unique<LdifGenerator>(data);
    qor_test::SlapdOptions options;
    options.ldif = data_->ldif();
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
  EXPECT_TRUE(connection_->checkPassword(data_->userDn(1), data_->password(1)).ok());
  const DirectoryResult wrong = connection_->checkPassword(data_->userDn(1), "wrong");
  EXPECT_EQ(DirectoryStatus::kInvalidCredentials, wrong.status);
  EXPECT_EQ(DirectoryStatus::kInvalidCredentials,
            connection_->checkPassword(data_->userDn(1), "").status);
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

}  // namespace
