// The current error text lives per thread: each client's request runs on its own thread and
// must not see another's failure.
#include "framework/base/error.h"

#include "framework/base/format_text.h"
#include "framework/base/result_codes.h"

#include <cstdarg>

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
  std::string text = formatText(format, args);
  va_end(args);
  currentError = std::move(text);
}

const std::string& getErrorMessage() { return currentError; }

void clearErrorMessage() { currentError.clear(); }

int invalidArgument() {
  setErrorMessage("Invalid argument");
  return qor_result::kFailed;
}
