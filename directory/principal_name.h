// The name of a principal as its entry holds it, and when a name asked for is that name.
//
// An entry may hold several values of its naming attribute (uid: jdoe and uid: jd). The server
// finds it by any of them, but only one is its name: the value of the RDN when the RDN's
// attribute is the naming attribute (uid=jdoe,ou=people,...), else the first value (Active
// Directory's sAMAccountName under a cn RDN). A lookup or a change by name keeps only entries
// whose name is the name asked for, so that a second value can neither answer for another
// principal nor make a change act on its entry. Pure; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "directory/directory_connection.h"

class EntryView;

// The entry's name in `attribute` (lower case): the value that equals the RDN's value when the
// RDN is of that attribute, else the first value. Empty when the entry holds no value, or when
// its RDN names a value the entry does not hold (a server's answer that contradicts itself).
std::string namingValueOf(const DirectoryEntry& entry, const std::string& attribute);
std::string namingValueOf(const EntryView& entry, const std::string& attribute);

// Whether two names are equal by caseIgnoreMatch, as the naming attributes (uid, cn,
// sAMAccountName) compare: ASCII letters without regard to case, spaces at either end ignored
// and a run of spaces inside taken as one. Letters beyond ASCII compare as written, which never
// takes two names for one that the server tells apart.
bool sameName(std::string_view a, std::string_view b);
