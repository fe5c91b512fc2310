// The current error text lives per thread: each client's request runs on its own thread and
// must not see another's failure.
#include "framework/error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

thread_local std::string currentError;

}  // namespace

void setErrorMessage(const char* format, ...) {
  if (format == nullptr) {
    currentError.clear();
    return;
  }
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  // Formats only ever come from literals (the attribute on the declaration enforces it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string text;
  if (length > 0) {
    // Format into a buffer of its own: an argument may be the current text itself.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
#pragma GCC diagnostic pop
  va_end(args);
  currentError = std::move(text);
}

const std::string& getErrorMessage() { return currentError; }

void clearErrorMessage() { currentError.clear(); }

int invalidArgument() {
  setErrorMessage("Invalid argument");
  return -1;
}
