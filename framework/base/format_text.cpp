#include "framework/base/format_text.h"

#include <cstdio>
#include <vector>

std::string formatText(const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string text;
  if (length > 0) {
    // A buffer of its own: an argument may be the very string the caller assigns the text to.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
#pragma GCC diagnostic pop
  return text;
}
