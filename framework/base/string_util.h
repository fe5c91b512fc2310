// String helpers shared by the engine.
#pragma once

#include <string>

#include "framework/base/export.h"

// ASCII lower-casing.
QOR_FRAMEWORK_API std::string toLower(const std::string& text);

// Case-insensitive (ASCII) comparison of at most `length` characters; -1 compares whole
// strings. 0 when equal, negative or positive like strcmp otherwise.
QOR_FRAMEWORK_API int compareNoCase(const std::string& a, const std::string& b, int length);

// Shell-style wildcard matching through fnmatch(3). Flag 16 ignores letter case
// (FNM_CASEFOLD); other bits are fnmatch's own. 0 on a match, non-zero otherwise.
enum : int { QOR_FNM_CASEFOLD = 16 };
QOR_FRAMEWORK_API int fnmatchU(const std::string& pattern, const std::string& text, int flags);
