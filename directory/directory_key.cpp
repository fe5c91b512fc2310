/*
 * Builds the key by appending each field that tells two directories apart to one text, in a fixed
 * order. A setting left out here would let realms that differ in it share a key.
 */
#include "directory/directory_key.h"

#include <optional>

namespace {

// Each field with its length before it, so that no two different lists of fields make one text.
class KeyText {
 public:
  // The fields "a" and "bc" give "1:a2:bc", while "ab" and "c" give "2:ab1:c"; without the lengths
  // both would be "abc".
  KeyText& operator<<(const std::string& field) {
    text_ += std::to_string(field.size());
    text_ += ':';
    text_ += field;
    return *this;
  }
  KeyText& operator<<(long long number) { return *this << std::to_string(number); }
  KeyText& operator<<(const std::optional<PosixIdRange>& range) {
    if (!range) return *this << "-";
    return *this << std::to_string(range->first) + "-" + std::to_string(range->last);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string directoryKey(const DirectoryLocation& location, const std::string& credentialsDigest,
                         const LdapConnectionOptions& settings, int pageSize) {
  KeyText key;
  // The count comes first because each server adds three fields, so the reader of the list knows
  // where the servers end and the base DN begins.
  key << static_cast<long long>(location.servers.size());
  for (const DirectoryServerUrl& server : location.servers) {
    key << (server.tls ? "ldaps" : server.startTls ? "ldap+starttls" : "ldap") << server.host
        << server.port;
  }
  key << location.baseDn << (location.schema ? static_cast<long long>(*location.schema) : -1)
      << (location.domainSid ? location.domainSid->toString() : std::string("-"))
      << location.placement.usersContainer << location.placement.groupsContainer
      << location.placement.uidRange << location.placement.gidRange;
  key << settings.bindDn << credentialsDigest;
  key << settings.networkTimeoutMs << settings.operationTimeoutMs << settings.caCertificateFile
      << static_cast<long long>(settings.maxMessageBytes) << pageSize;
  return key.text();
}
