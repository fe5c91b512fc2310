// The bind of the libldap connection, for each answer a server can give: which answers refuse the
// credentials and which only say that this server cannot serve now (so the next one is asked),
// for the service login and for a user's password; and the password-policy answer that a user's
// bind asks for, read whole, against a slapd with the ppolicy overlay and as a server of the
// test's making sends it.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "directory/ldap_connection.h"
#include "tests/support/bind_answer_server.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

using qor_test::BindAnswerServer;
using qor_test::LdifEntry;

LdapConnectionOptions optionsFor(const std::vector<int>& ports) {
  LdapConnectionOptions o;
  for (int port : ports) {
    DirectoryServerUrl server;
    server.host = "127.0.0.1";
    server.port = port;
    o.servers.push_back(server);
  }
  o.bindDn = "cn=reader,dc=example,dc=test";
  o.password = "reader-secret";
  o.networkTimeoutMs = 1000;
  o.operationTimeoutMs = 1000;
  return o;
}

// The root DSE, read with the service login: whatever the bind answered.
DirectoryResult serviceLogin(LdapConnection& connection) {
  SearchRequest request;
  request.scope = SearchScope::kBase;
  SearchPage page;
  return connection.search(request, &page);
}

struct BindCase {
  int code;
  bool refusal;  // a verdict on the credentials, the same on every server of one directory
};

// 2 protocolError, 51 busy, 52 unavailable, 80 other: this server, now. 49 invalidCredentials,
// 48 inappropriateAuthentication, 50 insufficientAccessRights, 53 unwillingToPerform, 32
// noSuchObject (the bind DN): the credentials.
const BindCase kBindCases[] = {{2, false},  {51, false}, {52, false}, {80, false}, {49, true},
                               {48, true},  {50, true},  {53, true},  {32, true}};

TEST(LdapBind, OnlyARefusalOfTheCredentialsEndsTheWalkOverTheServers) {
  for (const BindCase& c : kBindCases) {
    SCOPED_TRACE("bind answered " + std::to_string(c.code));
    BindAnswerServer first(c.code);
    BindAnswerServer second(c.code);
    LdapConnection connection(optionsFor({first.port(), second.port()}));

    const DirectoryResult service = serviceLogin(connection);
    EXPECT_EQ(c.refusal ? DirectoryStatus::kServiceLoginRefused : DirectoryStatus::kUnreachable,
              service.status)
        << service.text;
    EXPECT_EQ(c.refusal ? 0 : 1, second.binds()) << "past a server that cannot serve, the next";

    const int before = first.binds() + second.binds();
    const DirectoryResult user =
        connection.checkPassword("uid=u,dc=example,dc=test", "secret-u", nullptr);
    EXPECT_EQ(c.refusal ? DirectoryStatus::kInvalidCredentials : DirectoryStatus::kUnreachable,
              user.status)
        << user.text;
    EXPECT_EQ(c.refusal ? 1 : 2, first.binds() + second.binds() - before)
        << "a refused password is asked of one server; any other answer sends it to the next";
    EXPECT_NE(std::string::npos, user.text.find(first.url())) << user.text;
  }
}

// A user's bind that the server accepts with a policy answer of its own making: "change after
// reset" refuses it, an error the policy does not define is kept as such, and an answer that
// cannot be read might have said anything: that server cannot serve.
TEST(LdapBind, APolicyAnswerIsReadAsTheServerSentIt) {
  struct Case {
    std::string value;  // of the response control
    DirectoryStatus status;
    PasswordPolicyState::Error error;
  };
  const Case cases[] = {
      {std::string("\x30\x03\x81\x01\x02", 5), DirectoryStatus::kPasswordMustChange,
       PasswordPolicyState::Error::kChangeAfterReset},
      {std::string("\x30\x03\x81\x01\x63", 5), DirectoryStatus::kOk,
       PasswordPolicyState::Error::kUnknown},
      {std::string("\x30\x05\xa0\x03\x02", 5), DirectoryStatus::kUnreachable,
       PasswordPolicyState::Error::kNone},
  };
  for (const Case& c : cases) {
    BindAnswerServer server(0, c.value);
    LdapConnection connection(optionsFor({server.port()}));
    PasswordPolicyState state;
    const DirectoryResult r =
        connection.checkPassword("uid=u,dc=example,dc=test", "secret-u", &state);
    EXPECT_EQ(c.status, r.status) << r.text;
    EXPECT_EQ(c.error, state.error);
    if (c.status == DirectoryStatus::kUnreachable) {
      EXPECT_NE(std::string::npos, r.text.find("password-policy answer cannot be read")) << r.text;
    }
  }
}

// pwdChangedTime as the server writes it, `secondsAgo` before now.
std::string generalizedTime(long secondsAgo) {
  const time_t then = time(nullptr) - secondsAgo;
  tm utc{};
  gmtime_r(&then, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  return text;
}

TEST(LdapBind, AUsersBindReadsThePasswordPolicyAnswerWhole) {
  const std::string suffix = qor_test::kTestSuffix;
  auto user = [&](const std::string& name, const std::string& policy) {
    LdifEntry entry("uid=" + name + "," + suffix);
    entry.add("objectClass", "account").add("objectClass", "simpleSecurityObject");
    entry.add("uid", name).add("userPassword", "secret-" + name);
    if (!policy.empty()) entry.add("pwdPolicySubentry", "cn=" + policy + "," + suffix);
    return entry;
  };
  auto policy = [&](const std::string& name) {
    LdifEntry entry("cn=" + name + "," + suffix);
    entry.add("objectClass", "organizationalRole").add("objectClass", "pwdPolicy");
    return entry.add("cn", name).add("pwdAttribute", "userPassword");
  };
  qor_test::LdifOptions data;
  data.users = 1;
  data.groups = 1;
  qor_test::SlapdOptions options;
  options.overlays = {"ppolicy"};
  options.ldif =
      qor_test::LdifGenerator(data).ldif() + "\n" +
      policy("expiring").add("pwdMaxAge", "86400").add("pwdExpireWarning", "86400").text() +
      policy("grace").add("pwdMaxAge", "60").add("pwdGraceAuthnLimit", "3").text() +
      user("plain", "").text() + user("reset", "").add("pwdReset", "TRUE").text() +
      user("expiring", "expiring").add("pwdChangedTime", generalizedTime(3600)).text() +
      user("expired", "grace").add("pwdChangedTime", generalizedTime(7200)).text();
  qor_test::SlapdServer slapd(options);
  slapd.start();
  LdapConnection connection(optionsFor({slapd.port()}));

  struct Expected {
    std::string name;
    DirectoryStatus status;
    PasswordPolicyState::Error error;
    int graceLoginsLeft;
  };
  const Expected expected[] = {
      {"plain", DirectoryStatus::kOk, PasswordPolicyState::Error::kNone, -1},
      {"reset", DirectoryStatus::kPasswordMustChange,
       PasswordPolicyState::Error::kChangeAfterReset, -1},
      {"expiring", DirectoryStatus::kOk, PasswordPolicyState::Error::kNone, -1},
      {"expired", DirectoryStatus::kOk, PasswordPolicyState::Error::kNone, 2},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    PasswordPolicyState state;
    const DirectoryResult r =
        connection.checkPassword("uid=" + e.name + "," + suffix, "secret-" + e.name, &state);
    EXPECT_EQ(e.status, r.status) << r.text;
    EXPECT_TRUE(state.answered);
    EXPECT_EQ(e.error, state.error);
    EXPECT_EQ(e.graceLoginsLeft, state.graceLoginsLeft);
    if (e.name == "expiring") {
      EXPECT_GT(state.secondsBeforeExpiry, 80000);
      EXPECT_LE(state.secondsBeforeExpiry, 86400 - 3600);
    } else {
      EXPECT_EQ(-1, state.secondsBeforeExpiry);
    }
  }
  // A wrong password is refused as ever, policy or not.
  PasswordPolicyState state;
  EXPECT_EQ(DirectoryStatus::kInvalidCredentials,
            connection.checkPassword("uid=reset," + suffix, "wrong", &state).status);
}

}  // namespace
