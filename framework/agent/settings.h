// Process-wide settings of the framework, set by the host before the first request. A setting
// that was never set falls back to the environment variable named beside it, then to its default.
//
// Threads: settings are read and set under a lock.
#pragma once

#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORSettings {
 public:
  // PAM service used for password checks: QOR_PAM_SERVICE, else "qor-agent".
  static std::string pamService();
  static void setPamService(const std::string& service);
};
