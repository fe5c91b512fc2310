/*
 * Turns the text of command-line arguments into realm ids, SIDs, filters and principal names.
 * parseMemberArgument builds on parseRealmArgument to decide whether a text after '@' is a realm,
 * and on principalName to assemble its result. The parsers keep no state and report only success
 * or failure, leaving the wording of an error to their caller.
 */
#include "host/argument_values.h"

#include "framework/security/realm.h"

const char kRealmHelp[] = "realm: system, sql, auto or a realm id";
const char kMemberHelp[] =
    "A member is NAME (in the group's realm) or NAME@REALM, where REALM is system, sql, auto "
    "or a realm id; a text after the last '@' that is no realm stays part of the name.";

QORAuthName principalName(const std::string& name, const QOROptionalProperty<std::string>& domain,
                          const QORGUID& realm) {
  QORAuthName result;
  result.name.set(name);
  result.domain = domain;
  result.realmId = realm;
  return result;
}

// The keywords match in lower case only: "SQL" is no keyword and goes on to the GUID parser.
bool parseRealmArgument(const std::string& text, QORGUID* out) {
  if (text == "system") {
    *out = QORRealm::systemRealmID;
    return true;
  }
  if (text == "sql") {
    *out = QORRealm::sqlRealmID;
    return true;
  }
  if (text == "auto") {
    *out = QORRealm::autoRealmID;
    return true;
  }
  QORGUIDBase id;
  if (QORGUIDBase::fromString(text, &id) != 0) return false;
  *out = QORGUID(id);
  return true;
}

bool parseSidArgument(const std::string& text, QORSID* out) {
  // Parsed into a local first, so that a SID that parses but is not valid leaves *out as it was.
  QORSID sid;
  if (QORSID::fromString(text, &sid) != 0 || !sid.isValid()) return false;
  *out = sid;
  return true;
}

bool parseMatchArgument(const std::string& text, std::string* attribute, std::string* pattern) {
  const std::string::size_type equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  *attribute = text.substr(0, equals);
  *pattern = text.substr(equals + 1);
  return true;
}

// For "a@b@sql" the last '@' gives the name "a@b" in the sql realm. "@sql" leaves an empty name
// and is refused.
bool parseMemberArgument(const std::string& text, const QORGUID& groupRealm, QORAuthName* out) {
  std::string name = text;
  QORGUID realm = groupRealm;
  const std::string::size_type at = text.rfind('@');
  if (at != std::string::npos && parseRealmArgument(text.substr(at + 1), &realm)) {
    name = text.substr(0, at);
  } else {
    realm = groupRealm;
  }
  if (name.empty()) return false;
  *out = principalName(name, QOROptionalProperty<std::string>(), realm);
  return true;
}
