// What the test directory server (slapd_server.h) and the test data (ldif_generator.h) agree
// on: the schema profile, the default suffix and the service accounts with their passwords.
// Test passwords, never secrets: they appear in test output on purpose.
#pragma once

#include <string>

namespace qor_test {

// The three ways a directory holds accounts that the back end must read.
enum class DirectorySchema {
  kRfc2307,     // posixAccount, posixGroup (STRUCTURAL) with memberUid names; chains are
                // groupOfNames only
  kRfc2307bis,  // posixGroup AUXILIARY beside groupOfNames: member DNs, nested groups
  kAd,          // Active Directory as an LDAP client sees it: user/group, sAMAccountName,
                // binary objectSid, member/memberOf, the AD capability in the root DSE
};

// "rfc2307", "rfc2307bis", "ad": the names of the x-schema URL extension and of gen-ldif.py.
inline const char* schemaName(DirectorySchema schema) {
  switch (schema) {
    case DirectorySchema::kRfc2307bis:
      return "rfc2307bis";
    case DirectorySchema::kAd:
      return "ad";
    case DirectorySchema::kRfc2307:
      break;
  }
  return "rfc2307";
}

inline constexpr char kTestSuffix[] = "dc=example,dc=test";

// The service accounts: cn=reader,<suffix> reads everything but userPassword; cn=writer,<suffix>
// (SlapdOptions::writer) may also write. The root DN is cn=admin,<suffix>.
inline constexpr char kReaderRdn[] = "cn=reader";
inline constexpr char kWriterRdn[] = "cn=writer";
inline constexpr char kRootRdn[] = "cn=admin";
inline constexpr char kReaderPassword[] = "reader-secret";
inline constexpr char kWriterPassword[] = "writer-secret";
inline constexpr char kRootPassword[] = "root-secret";

inline std::string readerDn(const std::string& suffix = kTestSuffix) {
  return std::string(kReaderRdn) + "," + suffix;
}
inline std::string writerDn(const std::string& suffix = kTestSuffix) {
  return std::string(kWriterRdn) + "," + suffix;
}
inline std::string rootDn(const std::string& suffix = kTestSuffix) {
  return std::string(kRootRdn) + "," + suffix;
}

}  // namespace qor_test
