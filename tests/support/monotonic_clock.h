// Milliseconds on the monotonic clock, and a sleep that a signal does not cut short: the
// deadlines and polls of the test fixtures that start and watch other processes.
#pragma once

#include <time.h>

#include <cerrno>

namespace qor_test {

inline long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline void sleepMs(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace qor_test
