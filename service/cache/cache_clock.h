// The wall clock of the directory cache: lifetimes of entries and the days that offline logins
// are allowed for are counted on it, across restarts of the service, so it is the system's
// time and not a steady clock. Tests move it through a file named by the environment variable
// QORAUTHD_TEST_CLOCK (a number of seconds added to the system's time, read at each call);
// only whoever starts the service sets its environment.
//
// Threads: safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

class CacheClock {
 public:
  virtual ~CacheClock() = default;
  // Seconds since the epoch.
  virtual int64_t now() const = 0;
};

class SystemCacheClock : public CacheClock {
 public:
  // `offsetFile`: empty for the system's time as it is.
  explicit SystemCacheClock(std::string offsetFile) : offsetFile_(std::move(offsetFile)) {}
  int64_t now() const override;

 private:
  const std::string offsetFile_;
};

// The clock the service runs with: the test hook's file when its variable names one.
SystemCacheClock serviceCacheClock();
