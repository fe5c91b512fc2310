// Settings are set by the host before the first request and read by every request thread, so
// they sit behind one lock.
#include "framework/agent/directory_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "framework/base/log.h"

namespace {

// Each getter takes the value a setter stored, else parses the environment variable, else answers
// the built-in default. Nothing read from the environment is stored, so a later setter call or a
// changed variable shows at the next read, and a malformed value is logged at each read. The lock
// covers only the stored values; parsing and logging run outside it.
constexpr int kDefaultNetworkTimeoutMs = 3000;
constexpr int kDefaultOperationTimeoutMs = 5000;
constexpr int kDefaultPageSize = 500;

std::mutex settingsMutex;
// An empty optional means never set, which keeps a stored value distinct from the fallbacks.
std::optional<int> networkTimeout;
std::optional<int> operationTimeout;
std::optional<int> pageSizeValue;
std::optional<std::string> caFile;

const char* environmentValue(const char* name) {
  // An empty variable counts as unset, so it leads to the default without a log line. The text
  // belongs to the environment and must not be freed.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Seconds with decimals ("2", "0.5") as milliseconds within the bounds; nothing when the text
// is not such a number.
std::optional<int> secondsFromText(const char* text) {
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // strtod also accepts "inf" and "nan", hence the finite check; the end check refuses trailing
  // text such as "2s".
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(seconds)) return std::nullopt;
  const double ms = seconds * 1000.0;
  // Checked while still a double, since converting a value too large for int is undefined. "0.5"
  // gives 500 and passes; "0.005" gives 5, below the minimum of 10, and is refused.
  if (ms < QORDirectorySettings::kMinTimeoutMs || ms > QORDirectorySettings::kMaxTimeoutMs) {
    return std::nullopt;
  }
  return static_cast<int>(ms);
}

// `set` is a reference so that the optional is read under the lock; passing it by value would copy
// it before the lock is taken.
int timeoutSetting(const std::optional<int>& set, const char* variable, int fallback) {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (set) return *set;
  }
  const char* text = environmentValue(variable);
  if (text == nullptr) return fallback;
  const std::optional<int> ms = secondsFromText(text);
  if (ms) return *ms;
  Log("%s=%s is not a number of seconds between %g and %d; using %g s", variable, text,
      QORDirectorySettings::kMinTimeoutMs / 1000.0, QORDirectorySettings::kMaxTimeoutMs / 1000,
      fallback / 1000.0);
  return fallback;
}

int clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

}  // namespace

int QORDirectorySettings::networkTimeoutMs() {
  return timeoutSetting(networkTimeout, "QOR_LDAP_NETWORK_TIMEOUT", kDefaultNetworkTimeoutMs);
}

void QORDirectorySettings::setNetworkTimeoutMs(int milliseconds) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  // Out-of-range values are moved to the nearest bound here, so 0 becomes 10 ms, whereas the
  // environment path drops them for the default.
  networkTimeout = clamp(milliseconds, kMinTimeoutMs, kMaxTimeoutMs);
}

int QORDirectorySettings::operationTimeoutMs() {
  return timeoutSetting(operationTimeout, "QOR_LDAP_TIMEOUT", kDefaultOperationTimeoutMs);
}

void QORDirectorySettings::setOperationTimeoutMs(int milliseconds) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  operationTimeout = clamp(milliseconds, kMinTimeoutMs, kMaxTimeoutMs);
}

int QORDirectorySettings::pageSize() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (pageSizeValue) return *pageSizeValue;
  }
  const char* text = environmentValue("QOR_LDAP_PAGE_SIZE");
  if (text == nullptr) return kDefaultPageSize;
  // strtol reports overflow only through errno, which it never clears itself.
  errno = 0;
  char* end = nullptr;
  const long entries = std::strtol(text, &end, 10);
  if (errno == 0 && end != text && *end == '\0' && entries >= 1 && entries <= kMaxPageSize) {
    return static_cast<int>(entries);
  }
  Log("QOR_LDAP_PAGE_SIZE=%s is not a number between 1 and %d; using %d", text, kMaxPageSize,
      kDefaultPageSize);
  return kDefaultPageSize;
}

void QORDirectorySettings::setPageSize(int entries) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  pageSizeValue = clamp(entries, 1, kMaxPageSize);
}

std::string QORDirectorySettings::caCertificateFile() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // A stored empty path still counts as set and hides the environment variable.
    if (caFile) return *caFile;
  }
  const char* text = environmentValue("QOR_LDAP_CACERT");
  return text != nullptr ? text : std::string();
}

void QORDirectorySettings::setCaCertificateFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  caFile = path;
}
