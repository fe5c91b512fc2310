// The attributes of the system realm's principals, named once for everyone who must tell a
// caller what it may ask for before a query runs (the host's usage checks and help texts). The
// queries of the system back end fill exactly these (a test holds them together).
#pragma once

namespace qor_system_attributes {

// Every attribute a user may carry, in the order the help texts give them; a group carries all
// but "description". Selections name them in any letter case.
inline constexpr const char* kAll[] = {"objectSid", "cn", "name", "description", "objectClass"};

// What a query by attribute filters on, written in lower case as the back end compares them.
// "displayname" tests the name, as "name" does.
inline constexpr const char* kFilters[] = {"name", "displayname", "description"};

}  // namespace qor_system_attributes
