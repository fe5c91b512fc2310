// The clock of the directory registry: its idle times and the back-offs of servers marked down.
// Tests hand in a clock of their own to step over a back-off without waiting it out.
#pragma once

#include <chrono>
#include <functional>

using PoolClock = std::chrono::steady_clock;
using ClockSource = std::function<PoolClock::time_point()>;

inline ClockSource steadyClock() {
  return [] { return PoolClock::now(); };
}
