/*
 * Builds the connection pool's settings from environment variables. Each reader fetches the text,
 * parses it strictly and either stores the result or logs the refusal, so a bad value leaves the
 * setting as it was and does not stop the program. The lease wait comes from the directory's
 * operation timeout instead.
 */
#include "directory/pool_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "framework/agent/directory_settings.h"
#include "framework/base/log.h"

namespace {

constexpr double kMaxSeconds = 24 * 3600;

const char* environmentValue(const char* name) {
  // An empty variable counts as unset, so it causes no log line.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Whole numbers from 1 to `most`.
std::optional<size_t> countFrom(const char* text, size_t most) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // errno shows overflow only because it was cleared before the call. Text without digits leaves
  // end at the start, and 8x leaves it at the x.
  if (errno != 0 || end == text || *end != '\0' || value < 1 ||
      static_cast<unsigned long long>(value) > most) {
    return std::nullopt;
  }
  return static_cast<size_t>(value);
}

// Seconds, decimals allowed, from a hundredth of a second to a day.
std::optional<std::chrono::milliseconds> secondsFrom(const char* text) {
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // strtod also accepts nan, which would slip past both range comparisons.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(seconds) || seconds < 0.01 ||
      seconds > kMaxSeconds) {
    return std::nullopt;
  }
  // The cast drops fractions of a millisecond: 0.0156 becomes 15 ms.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

void readCount(const char* variable, size_t* value) {
  const char* text = environmentValue(variable);
  if (text == nullptr) return;
  if (const std::optional<size_t> parsed =
          countFrom(text, DirectoryPoolSettings::kMaxConnections)) {
    *value = *parsed;
    return;
  }
  Log("%s=%s is not a number between 1 and %zu; using %zu", variable, text,
      DirectoryPoolSettings::kMaxConnections, *value);
}

void readSeconds(const char* variable, std::chrono::milliseconds* value) {
  const char* text = environmentValue(variable);
  if (text == nullptr) return;
  if (const std::optional<std::chrono::milliseconds> parsed = secondsFrom(text)) {
    *value = *parsed;
    return;
  }
  Log("%s=%s is not a number of seconds between 0.01 and %.0f; using %g s", variable, text,
      kMaxSeconds, static_cast<double>(value->count()) / 1000.0);
}

}  // namespace

DirectoryPoolSettings DirectoryPoolSettings::fromEnvironment() {
  DirectoryPoolSettings settings;
  readCount("QOR_LDAP_POOL_SIZE", &settings.serviceConnections);
  readCount("QOR_LDAP_BIND_POOL_SIZE", &settings.bindConnections);
  readSeconds("QOR_LDAP_IDLE_TIMEOUT", &settings.idleTimeout);
  readSeconds("QOR_LDAP_DOWN_RETRY", &settings.firstBackoff);
  readSeconds("QOR_LDAP_DOWN_RETRY_MAX", &settings.maxBackoff);
  // Must follow both reads: a first back-off of 60 s with a maximum of 30 s makes both 60 s.
  if (settings.maxBackoff < settings.firstBackoff) settings.maxBackoff = settings.firstBackoff;
  settings.leaseWait = std::chrono::milliseconds(QORDirectorySettings::operationTimeoutMs());
  return settings;
}
