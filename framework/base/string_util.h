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
// Pattern and text are read as UTF-8 whatever the caller's locale, so that '?' stands for one
// character and letter case is ignored beyond ASCII ("JOSÉ" matches "josé"). A text that is not
// valid UTF-8 is matched byte by byte, ignoring the case of ASCII letters only.
// Safe for concurrent use.
enum : int { QOR_FNM_CASEFOLD = 16 };
QOR_FRAMEWORK_API int fnmatchU(const std::string& pattern, const std::string& text, int flags);

// What makes `pattern` no shell-style pattern for fnmatchU (without FNM_NOESCAPE): a '[' that
// is never closed, a backslash at the end, an unknown character class ("[[:alfa:]]"), a NUL.
// Empty for a well-formed pattern. fnmatch itself takes a broken bracket for a literal '[', so
// a caller that takes patterns from people asks this first.
QOR_FRAMEWORK_API std::string patternProblem(const std::string& pattern);
