#include "service/cache/cache_settings.h"

#include <cstdlib>
#include <sstream>

#include "framework/base/string_util.h"

namespace {

// A whole number within [0, most]; false otherwise.
bool wholeNumber(const std::string& text, int64_t most, int64_t* out) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > most) return false;
  *out = value;
  return true;
}

// The extensions part of one URL: what follows its fourth '?'.
std::string extensionsOf(const std::string& url) {
  size_t at = 0;
  for (int marks = 0; marks < 4; ++marks) {
    at = url.find('?', at);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  return url.substr(at);
}

}  // namespace

CacheSettings realmCacheSettings(const std::string& directory, const CacheSettings& defaults,
                                 std::string* warning) {
  CacheSettings out = defaults;
  warning->clear();
  std::istringstream urls(directory);
  std::string url;
  // The URLs of one realm name one directory; the first says how its answers are kept.
  if (!(urls >> url)) return out;
  std::istringstream extensions(extensionsOf(url));
  std::string extension;
  while (std::getline(extensions, extension, ',')) {
    if (!extension.empty() && extension[0] == '!') extension.erase(0, 1);
    const size_t eq = extension.find('=');
    // The directory back end reads extension names in any case; so does the cache.
    const std::string type = toLower(extension.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : extension.substr(eq + 1);
    struct Setting {
      const char* name;
      int64_t most;
      int64_t* field;
    };
    const Setting settings[] = {{"x-cache-ttl", 86400 * 365, &out.positiveSeconds},
                                {"x-cache-negative-ttl", 86400 * 365, &out.negativeSeconds},
                                {"x-offline-days", 3650, &out.offlineDays}};
    for (const Setting& s : settings) {
      if (type != s.name) continue;
      if (!wholeNumber(value, s.most, s.field)) {
        *warning += (warning->empty() ? "" : "; ") + type + "=" + value +
                    " is not a whole number from 0 to " + std::to_string(s.most);
      }
    }
  }
  return out;
}
