// Checks of the attribute names and the pattern of a listing (users, groups) before the engine
// is asked: a name the realm does not have, or a broken pattern, would otherwise answer an
// empty list that looks like a real answer.
//
// The host knows the attributes of the system realm (system/principal_attributes.h); other
// realms (SQL, directory realms) answer for their own, so only the pattern is checked for them.
// Each check answers empty when all is well, else the usage text, which lists the attributes
// the realm has.
#pragma once

#include <string>
#include <vector>

#include "framework/security/guid.h"

// --attrs: every name must be an attribute of the realm (in any letter case).
std::string attributeSelectionProblem(const QORGUID& realm, const std::vector<std::string>& names);

// --match ATTR=PATTERN: the realm must filter on ATTR (as written: the back end compares it
// exactly), and PATTERN must be a well-formed shell pattern of text without control characters.
std::string matchProblem(const QORGUID& realm, const std::string& attribute,
                         const std::string& pattern);

// "objectSid, cn, name, description, objectClass": the system realm's attributes for help texts.
std::string systemAttributeList();

// "name, displayname, description": what the system realm filters on.
std::string systemFilterList();
