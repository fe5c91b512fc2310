// Typed values of command-line arguments: realm ids, SIDs, member names and match filters.
//
// Every parser answers true and fills its output when the text is well formed, and false (the
// output untouched) otherwise, so that the command line can refuse it as a usage error before
// the engine is ever started.
#pragma once

#include <string>

#include "framework/security/auth_name.h"
#include "framework/security/guid.h"
#include "framework/security/sid.h"

// A principal name as the engine takes it; the domain stays absent unless one was given.
QORAuthName principalName(const std::string& name, const QOROptionalProperty<std::string>& domain,
                          const QORGUID& realm);

// "system", "sql" and "auto" name the well-known realms; anything else must be a realm id in
// GUID text form.
bool parseRealmArgument(const std::string& text, QORGUID* out);

// SID text ("S-1-22-1-1000").
bool parseSidArgument(const std::string& text, QORSID* out);

// An attribute filter "ATTR=PATTERN": a non-empty attribute name, then the first '=', then the
// shell-style pattern (which may itself hold '=' and may be empty).
bool parseMatchArgument(const std::string& text, std::string* attribute, std::string* pattern);

// A group member: "NAME" lies in `groupRealm`; "NAME@REALM", where REALM is a realm keyword or a
// realm id, lies in that realm. The last '@' counts, and only when what follows it is a realm:
// "jdoe@testhost" stays the account name of the group's realm. Empty names are refused.
bool parseMemberArgument(const std::string& text, const QORGUID& groupRealm, QORAuthName* out);

// The words the help texts use for the forms above.
extern const char kRealmHelp[];
extern const char kMemberHelp[];
