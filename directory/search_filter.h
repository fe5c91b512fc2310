// Search filters (RFC 4515) and DN values (RFC 4514) built from outside text.
//
// Every value that reaches a filter goes through escapeFilterValue, so no name or pattern can
// change what a filter selects: a name like "*)(uid=*" is looked for as those eight characters
// and finds nothing. Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

// The value with every byte that could mean something in a filter ("*", "(", ")", "\", NUL)
// and every byte outside printable ASCII written as \XX, which RFC 4515 allows for any octet.
std::string escapeFilterValue(const std::string& value);

// An attribute value as it may stand in a DN (RFC 4514): `"+,;<>\` and NUL escaped, and a
// leading "#" or space or a trailing space.
std::string escapeDnValue(const std::string& value);

// Whether the text is an attribute name that a request may use: a letter, then letters, digits
// and "-". Anything else would change a filter's shape. Numeric OIDs are refused too: an OID may
// name any attribute (userPassword is 2.5.4.35), past every check that goes by the name.
bool isAttributeName(const std::string& text);

// "(attribute=value)", the value escaped. REQUIRES: isAttributeName(attribute).
std::string equalityFilter(const std::string& attribute, const std::string& value);

// The widest LDAP filter that a shell-style pattern (fnmatch: "*", "?", "[...]", "\" escaping)
// can select on the attribute: "*" as a substring wildcard, "?" and bracket expressions widened
// to "*" (a substring filter has nothing narrower), everything else escaped. The caller
// matches the values it gets back against the pattern itself. REQUIRES: isAttributeName.
std::string patternFilter(const std::string& attribute, const std::string& pattern);

// "(|f1f2...)" and "(&f1f2...)"; a single filter stands alone. REQUIRES: not empty.
std::string anyOf(const std::vector<std::string>& filters);
std::string allOf(const std::vector<std::string>& filters);
