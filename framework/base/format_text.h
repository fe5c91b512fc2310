// printf-style formatting into a std::string, for the framework's own printf-style services.
// Internal to the framework library.
#pragma once

#include <cstdarg>
#include <string>

// Formats `format` with `args` (which it consumes); the text may be of any length. The format
// must come from a literal checked by the caller's format attribute.
std::string formatText(const char* format, va_list args);
