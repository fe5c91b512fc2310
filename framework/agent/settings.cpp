// Settings are set by the host before the first request and read by every request thread, so
// they sit behind one lock.
#include "framework/agent/settings.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex settingsMutex;
bool pamServiceSet = false;
std::string pamServiceValue;

}  // namespace

std::string QORSettings::pamService() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (pamServiceSet) return pamServiceValue;
  }
  const char* fromEnv = std::getenv("QOR_PAM_SERVICE");
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
  return "qor-agent";
}

void QORSettings::setPamService(const std::string& service) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  pamServiceValue = service;
  pamServiceSet = true;
}
