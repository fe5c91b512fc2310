// Account text on its way out. Names, descriptions and realm fields come from account
// databases and configuration files that others write: a GECOS field may hold terminal escape
// sequences, and not every byte string is UTF-8.
//
// - For people (plain output, error lines): control characters (C0, DEL, and the C1 range
//   U+0080..U+009F) and bytes that are not UTF-8 are written as \xHH; everything else as it
//   is. So nothing printed can move the cursor or change the terminal.
// - For JSON: text that is not UTF-8 has each offending byte replaced by U+FFFD; the JSON
//   writer escapes control characters itself.
//
// Threads: plain functions.
#pragma once

#include <string>
#include <string_view>

void appendPrintable(std::string* out, std::string_view text);
std::string printable(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);
// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string replacingBadUtf8(std::string_view text);
