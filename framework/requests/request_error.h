// Result code and text of a command, and the framework's last error data (per thread).
#pragma once

#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORRequestErrorData {
 public:
  QORRequestErrorData() = default;
  QORRequestErrorData(int code, std::string text) : code_(code), text_(std::move(text)) {}

  int getCode() const { return code_; }
  const std::string& getText() const { return text_; }

 private:
  int code_ = 0;
  std::string text_;
};

// The last error data of the calling thread: set by every command that ends (its code, and its
// text or else the current error message) and by framework services that fail.
QOR_FRAMEWORK_API const QORRequestErrorData& getLastErrorData();
QOR_FRAMEWORK_API void setLastErrorData(const QORRequestErrorData& data);
