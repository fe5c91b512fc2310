// Distinguished names, read with libldap's DN parser where they are not plain.
#include "directory/distinguished_name.h"

#include <ldap.h>

#include "framework/base/string_util.h"

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the DN is written the way the parser would write it again: RDNs of one attribute
// each, a name of letters, digits and hyphens, and a value of letters, digits, '.', '-' and
// '_' only (nothing to escape, no spaces, no multi-valued RDN, no hex value). Most DNs of a
// directory are; their canonical form is the DN in lower case, without the parser.
bool isPlainDn(const std::string& dn) {
  size_t i = 0;
  while (i < dn.size()) {
    if (!isAsciiLetter(dn[i])) return false;
    while (i < dn.size() && (isAsciiLetter(dn[i]) || isAsciiDigit(dn[i]) || dn[i] == '-')) ++i;
    if (i == dn.size() || dn[i] != '=') return false;
    const size_t value = ++i;
    while (i < dn.size() && (isAsciiLetter(dn[i]) || isAsciiDigit(dn[i]) || dn[i] == '.' ||
                             dn[i] == '-' || dn[i] == '_')) {
      ++i;
    }
    if (i == value) return false;
    if (i == dn.size()) return true;
    if (dn[i] != ',' || ++i == dn.size()) return false;
  }
  return true;
}

}  // namespace

std::string canonicalDn(const std::string& dn) {
  if (isPlainDn(dn)) return toLower(dn);
  char* normal = nullptr;
  if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAP, &normal, LDAP_DN_FORMAT_LDAPV3) !=
          LDAP_SUCCESS ||
      normal == nullptr) {
    return toLower(dn);
  }
  std::string result = toLower(normal);
  ldap_memfree(normal);
  return result;
}

bool firstRdn(const std::string& dn, std::string* attribute, std::string* value) {
  // Names are read off every entry of a listing: a plain first RDN needs no parser.
  const std::string first = dn.substr(0, parentSeparator(dn));
  if (isPlainDn(first)) {
    const size_t equals = first.find('=');
    *attribute = toLower(first.substr(0, equals));
    *value = first.substr(equals + 1);
    return true;
  }
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS || parsed == nullptr) {
    return false;
  }
  bool found = false;
  LDAPRDN rdn = parsed[0];
  if (rdn != nullptr && rdn[0] != nullptr && rdn[1] == nullptr &&
      (rdn[0]->la_flags & LDAP_AVA_BINARY) == 0) {
    *attribute = toLower(std::string(rdn[0]->la_attr.bv_val, rdn[0]->la_attr.bv_len));
    *value = std::string(rdn[0]->la_value.bv_val, rdn[0]->la_value.bv_len);
    found = true;
  }
  ldap_dnfree(parsed);
  return found;
}

bool isDn(const std::string& text) {
  if (text.empty()) return true;
  LDAPDN parsed = nullptr;
  const int rc = ldap_str2dn(text.c_str(), &parsed, LDAP_DN_FORMAT_LDAP);
  if (parsed != nullptr) ldap_dnfree(parsed);
  return rc == LDAP_SUCCESS;
}

size_t parentSeparator(const std::string& dn) {
  bool quoted = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if ((c == ',' || c == ';') && !quoted) {
      return i;
    }
  }
  return std::string::npos;
}
