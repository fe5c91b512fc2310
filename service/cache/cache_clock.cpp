/*
 * Adds the number held in an optional file to the system's time in whole seconds, with the file's
 * name coming from the environment.
 */
#include "service/cache/cache_clock.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

int64_t SystemCacheClock::now() const {
  const int64_t system = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (offsetFile_.empty()) return system;
  std::ifstream in(offsetFile_);
  long long offset = 0;
  // An overflowing number is dropped here too, not clamped.
  if (!(in >> offset)) offset = 0;
  return system + offset;
}

SystemCacheClock serviceCacheClock() {
  const char* file = std::getenv("QORAUTHD_TEST_CLOCK");
  return SystemCacheClock(file == nullptr ? std::string() : std::string(file));
}
