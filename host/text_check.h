// Texts that qorauth hands on to be saved or looked up (names, descriptions, realm fields,
// patterns) must be UTF-8 without control characters: the configuration is XML, which cannot
// hold most control characters, and a name with terminal escapes or broken bytes is a mistake
// or an attack, never an account.
#pragma once

#include <string>

// Empty when `text` is valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF) and holds
// no control character (U+0000 to U+001F, U+007F to U+009F); otherwise what is wrong and where,
// without repeating the text itself: "is not valid UTF-8 (byte 4)", "holds the control
// character U+001B (byte 1)".
std::string textProblem(const std::string& text);
