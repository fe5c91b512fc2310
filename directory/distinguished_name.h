// Distinguished names as the back end compares them. Implemented over libldap's DN parser in
// ldap_dn.cpp, one of the ldap_*.cpp files that with the socket layer of socket_deadline.cpp are
// all of the back end that includes <ldap.h>. Pure; safe for concurrent use.
#pragma once

#include <string>

// A form of the DN in which two spellings of the same name are equal: parsed and written
// again in LDAPv3 form (no spaces around separators, one escaping), then lower-cased (the names
// of the attributes that make RDNs compare without regard to case). Text that does not parse
// as a DN is only lower-cased.
std::string canonicalDn(const std::string& dn);

// The attribute (lower case) and value of the DN's first RDN when that RDN has one attribute
// only; false otherwise ("uid=jdoe,ou=people,..." gives uid and jdoe).
bool firstRdn(const std::string& dn, std::string* attribute, std::string* value);

// Whether the text parses as a DN (the empty DN included).
bool isDn(const std::string& text);

// Where the DN's parent begins: the position of the "," that ends the first RDN (escaped
// commas skipped), or npos for a DN of one RDN.
size_t parentSeparator(const std::string& dn);
