// The directory field of a realm record: URL lists, ports from directoryNumber, base DNs,
// extensions, and the errors an administrator gets for each kind of mistake.
#include <gtest/gtest.h>

#include <string>

#include "directory/directory_url.h"

namespace {

// Feeds realm directory texts to parseDirectoryLocation and checks either the location it fills in
// or the message it gives. Texts that should be accepted go through this helper, which reports a
// refusal together with its message but still returns the location, so the calling test carries
// on. The table of mistakes calls the parser directly, since it expects -1 and looks at the error.
// A number of 0 stands for no configured port, which leaves the choice to the URL or its scheme.
DirectoryLocation parsed(const std::string& text, int number = 0) {
  DirectoryLocation location;
  std::string error;
  EXPECT_EQ(0, parseDirectoryLocation(text, number, &location, &error)) << text << ": " << error;
  return location;
}

// A port in the URL wins over the number, so 3389 stays although 4000 is given. Without one the
// number applies, and with number 0 the scheme decides: 389 for ldap, 636 for ldaps. IPv6 hosts
// keep their brackets, which separate the address from the port.
TEST(DirectoryUrl, PortsComeFromTheUrlElseTheNumberElseTheScheme) {
  const struct {
    std::string text;
    int number;
    std::string url;
  } cases[] = {
      {"ldap://127.0.0.1:3389/dc=example,dc=test", 0, "ldap://127.0.0.1:3389"},
      {"ldap://127.0.0.1:3389/dc=example,dc=test", 4000, "ldap://127.0.0.1:3389"},
      {"ldap://dir.example.test/dc=example,dc=test", 4000, "ldap://dir.example.test:4000"},
      {"ldap://dir.example.test", 0, "ldap://dir.example.test:389"},
      {"ldaps://dir.example.test/", 0, "ldaps://dir.example.test:636"},
      {"ldaps://dir.example.test", 1636, "ldaps://dir.example.test:1636"},
      {"ldap://[::1]:1389/dc=x", 0, "ldap://[::1]:1389"},
      {"ldap://[::1]/dc=x", 0, "ldap://[::1]:389"},
  };
  for (const auto& c : cases) {
    const DirectoryLocation l = parsed(c.text, c.number);
    // Stops before servers[0] is read from an empty list.
    ASSERT_EQ(1u, l.servers.size()) << c.text;
    EXPECT_EQ(c.url, l.servers[0].url()) << c.text;
  }
}

TEST(DirectoryUrl, BaseDnSchemaAndStartTlsFromTheUrl) {
  // The four question marks leave attributes, scope and filter empty, which puts the rest in the
  // extensions field. %5C%2C decodes to a backslash and a comma, so the comma belongs to the value
  // of ou and does not start a new part of the DN.
  DirectoryLocation l =
      parsed("ldap://h/ou=a%5C%2Cb,dc=example,dc=test????x-schema=rfc2307bis,x-starttls");
  EXPECT_EQ("ou=a\\,b,dc=example,dc=test", l.baseDn);
  ASSERT_TRUE(l.schema.has_value());
  EXPECT_EQ(SchemaProfile::kRfc2307bis, *l.schema);
  // StartTLS upgrades a plain connection, so it has a flag of its own and leaves tls false.
  EXPECT_TRUE(l.servers[0].startTls);
  EXPECT_FALSE(l.servers[0].tls);

  l = parsed("ldaps://h/dc=x?\?\?\?!x-schema=AD");
  EXPECT_EQ(SchemaProfile::kActiveDirectory, *l.schema);
  EXPECT_TRUE(l.servers[0].tls);

  l = parsed("ldap://h/????x-unknown=1");  // an unknown extension that is not critical is ignored
  EXPECT_TRUE(l.baseDn.empty());
  EXPECT_FALSE(l.schema.has_value());
}

TEST(DirectoryUrl, ContainersAndIdRangesOfNewPrincipals) {
  // Commas separate extensions, so those inside a container DN must be written as %2C. The range
  // 1-1 shows that both ends may be equal.
  const DirectoryLocation l = parsed(
      "ldap://h/dc=x????x-users=ou=staff%2Cou=corp,x-groups=cn=Groups%2Cdc=x,"
      "x-uid-range=20000-29999,x-gid-range=1-1");
  EXPECT_EQ("ou=staff,ou=corp", l.placement.usersContainer);
  EXPECT_EQ("cn=Groups,dc=x", l.placement.groupsContainer);
  ASSERT_TRUE(l.placement.uidRange && l.placement.gidRange);
  EXPECT_EQ(20000u, l.placement.uidRange->first);
  EXPECT_EQ(29999u, l.placement.uidRange->last);
  EXPECT_EQ(1u, l.placement.gidRange->last);
}

TEST(DirectoryUrl, TheDirectorysDomainSid) {
  // Only the first URL names the domain SID, and it holds for the whole directory; the second need
  // not repeat it.
  DirectoryLocation l = parsed("ldap://a/dc=x????x-domain-sid=S-1-5-21-1-2-3 ldap://b/dc=x");
  ASSERT_TRUE(l.domainSid);
  EXPECT_EQ("S-1-5-21-1-2-3", l.domainSid->toString());
  EXPECT_FALSE(parsed("ldap://a/dc=x").domainSid);
}

TEST(DirectoryUrl, SeveralUrlsAreServersOfOneDirectoryInOrder) {
  // Spaces, tabs and newlines all separate URLs, also at either end of the text. The second base
  // DN differs from the first only in case and a space, so it counts as the same one, and the
  // first spelling is kept.
  const DirectoryLocation l =
      parsed("  ldap://a:1/dc=example,dc=test \t ldaps://b/DC=Example,%20DC=Test\nldap://c ", 7);
  ASSERT_EQ(3u, l.servers.size());
  EXPECT_EQ("dc=example,dc=test", l.baseDn);  // the URLs without one take it
  EXPECT_EQ("ldap://a:1", l.servers[0].url());
  // The number takes the place of the scheme's default for every URL without a port, so ldaps gets
  // 7 here and not 636.
  EXPECT_EQ("ldaps://b:7", l.servers[1].url());
  EXPECT_EQ("ldap://c:7", l.servers[2].url());
}

// Besides malformed single URLs, the rows cover URLs that contradict each other: a later one may
// leave out a base DN, schema, container or domain SID, but not name a different one. Id ranges
// must start above 0, must not run backwards and must end below 2147483648. The last two rows give
// a number that cannot be a port, 70000 being above 65535.
TEST(DirectoryUrl, MistakesAreRefusedWithWhatIsWrong) {
  const struct {
    std::string text;
    int number;
    // A fragment of the expected message, so the wording around it can change without touching the
    // table.
    std::string says;
  } cases[] = {
      {"", 0, "no directory URL"},
      {"   ", 0, "no directory URL"},
      {"http://h/dc=x", 0, "not an LDAP URL"},
      {"ldapi://%2Frun%2Fslapd/", 0, "ldap:// or ldaps://"},
      {"ldap:///dc=x", 0, "names no server"},
      {"ldap://h:99999/dc=x", 0, "bad port"},
      {"ldap://h:0/dc=x", 0, "bad port"},
      {"ldap://h:x/dc=x", 0, "bad port"},
      {"ldap://[[ap]", 389, "bad host"},
      {"ldap://[%Yapp]", 30513, "bad host"},  // no escape: written again it parses otherwise
      {"ldap://a%20b/dc=x", 0, "bad host"},      // a space would split the URL list
      {"ldap://a%01b/dc=x", 0, "bad host"},
      {"ldap://[fe80::1%25eth0]/dc=x", 0, "bad host"},
      {"ldap://h/dc=x?cn", 0, "attributes, scope and filter"},
      {"ldap://h/dc=x??one", 0, "attributes, scope and filter"},
      {"ldap://h/dc=x?\?\?(uid=*)", 0, "attributes, scope and filter"},
      {"ldap://h/not a dn", 0, "is not a DN"},
      {"ldap://h/?\?\?\?!x-paging=1", 0, "critical extension x-paging=1"},
      {"ldap://h/????x-schema=nis", 0, "names no schema"},
      {"ldaps://h/????x-starttls", 0, "TLS already"},
      {"ldap://h????x-schema=ad", 0, "a / after the server"},
      {"ldap://a/dc=x ldap://b/dc=y", 0, "another base DN"},
      {"ldap://a/dc=x????x-schema=ad ldap://b/????x-schema=rfc2307", 0, "another schema"},
      {"ldap://h/dc=x????x-users=not a dn", 0, "is not a DN"},
      {"ldap://h/dc=x????x-uid-range=5", 0, "is not a range"},
      {"ldap://h/dc=x????x-uid-range=9-3", 0, "is not a range"},
      {"ldap://h/dc=x????x-gid-range=0-10", 0, "is not a range"},
      {"ldap://h/dc=x????x-gid-range=1-2147483648", 0, "is not a range"},
      {"ldap://a/dc=x????x-users=ou=a ldap://b/dc=x????x-users=ou=b", 0, "other containers"},
      // Only an account domain: never the agent's, a built-in domain or an account itself.
      {"ldap://h/dc=x????x-domain-sid=S-1-5-18", 0, "is not the SID of a domain"},
      {"ldap://h/dc=x????x-domain-sid=S-1-5-32", 0, "is not the SID of a domain"},
      {"ldap://h/dc=x????x-domain-sid=S-1-5-21-1-2-3-500", 0, "is not the SID of a domain"},
      {"ldap://h/dc=x????x-domain-sid=S-1-22-1", 0, "is not the SID of a domain"},
      {"ldap://h/dc=x????x-domain-sid=domain", 0, "is not the SID of a domain"},
      {"ldap://a/dc=x????x-domain-sid=S-1-5-21-1-2-3 ldap://b/????x-domain-sid=S-1-5-21-1-2-4", 0,
       "another domain SID"},
      {"ldap://h/dc=x", 70000, "is not a port"},
      {"ldap://h/dc=x", -1, "is not a port"},
  };
  for (const auto& c : cases) {
    // A fresh location and error for each row keep an earlier row's message from satisfying a
    // later check.
    DirectoryLocation l;
    std::string error;
    EXPECT_EQ(-1, parseDirectoryLocation(c.text, c.number, &l, &error)) << c.text;
    // The return value alone would not do: a text refused for the wrong reason must fail here too.
    EXPECT_NE(std::string::npos, error.find(c.says)) << c.text << " -> " << error;
  }
}

}  // namespace
