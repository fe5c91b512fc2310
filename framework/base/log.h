// The framework log. Lines go to standard error, or to syslog when the host asks for it; tests
// may install a sink to read them. Never pass a secret to the log.
//
// Threads: Log may be called from several threads (lines are written under a lock); install a
// sink before other threads log.
#pragma once

#include <functional>
#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API Logger {
 public:
  using Sink = std::function<void(const std::string&)>;

  // Writes one line.
  static void put(const std::string& text);
  // The same, made in place of the caller's text: a line built for the log alone is not copied
  // again on its way out.
  static void put(std::string&& text);

  // Route lines to syslog (true) or standard error (false, the default).
  static void useSyslog(bool on);

  // Replaces the destination; an empty sink restores the default. Returns the previous sink.
  static Sink setSink(Sink sink);
};

// printf-style line to the log; the format must be a literal.
QOR_FRAMEWORK_API void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
