// The connection's one deadline: whatever the order in which phases move it, the timer it asks
// for fires no later than the deadline, and the deadline is found passed exactly when it has;
// moving it later asks for no new timer setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/moving_deadline.h"

namespace {

using Clock = MovingDeadline::Clock;
using std::chrono::milliseconds;

// Drives a MovingDeadline as the connection does, with a timer that fires when set: each step
// moves the deadline, or clears it, at a time of its own; between steps the timer fires
// whenever it is due. Records when the connection would go and how often the timer was set.
struct Phases {
  struct Step {
    long at;     // ms from the start
    long after;  // the deadline's distance; -1 clears it, -2 pauses it
  };
  std::vector<Step> steps;
  long until;  // ms from the start: the end of the run
};

struct Outcome {
  long closedAt = -1;  // ms from the start; -1: never
  int timerSettings = 0;
};

Outcome drive(const Phases& run, milliseconds step) {
  MovingDeadline deadline(step);
  const Clock::time_point start{};
  const auto ms = [&](long t) { return start + milliseconds(t); };
  boost::optional<Clock::time_point> timer;
  Outcome out;
  const auto fireUntil = [&](long t) {
    while (timer && *timer <= ms(t) && out.closedAt < 0) {
      const Clock::time_point now = *timer;
      timer = boost::none;
      if (deadline.fired(now, &timer)) {
        out.closedAt = std::chrono::duration_cast<milliseconds>(now - start).count();
      } else if (timer) {
        ++out.timerSettings;
      }
    }
  };
  for (const Phases::Step& s : run.steps) {
    fireUntil(s.at);
    if (out.closedAt >= 0) return out;
    if (s.after == -1) {
      deadline.clear();
      continue;
    }
    if (s.after == -2) {
      if (const auto at = deadline.pause(ms(s.at))) {
        timer = at;
        ++out.timerSettings;
      }
      continue;
    }
    if (const auto at = deadline.move(ms(s.at), milliseconds(s.after))) {
      timer = at;
      ++out.timerSettings;
    }
  }
  fireUntil(run.until);
  return out;
}

TEST(MovingDeadline, TheConnectionGoesExactlyAtTheLastDeadlineSet) {
  struct Case {
    const char* what;
    Phases run;
    long closedAt;
  };
  // A step of 100 ms: the shorter of the receive and keep-alive times.
  const std::vector<Case> cases = {
      {"a receive time within the step", {{{0, 80}}, 1000}, 80},
      {"a keep-alive time past the step", {{{0, 350}}, 1000}, 350},
      {"moved later before it fires", {{{0, 100}, {60, 100}, {120, 100}}, 1000}, 220},
      {"moved earlier than the timer (a linger after a keep-alive wait)",
       {{{0, 300}, {10, 30}}, 1000}, 40},
      {"cleared while a worker has the request", {{{0, 100}, {20, -1}}, 1000}, -1},
      {"set again after a clear, the old timer gone by",
       {{{0, 100}, {20, -1}, {500, 100}}, 1000}, 600},
      {"paused while a worker has the request, however long", {{{0, 100}, {20, -2}}, 5000}, -1},
      {"moved again after a pause",
       {{{0, 100}, {20, -2}, {450, 50}}, 1000}, 500},
      {"a request a millisecond, then idle for the keep-alive time",
       {{{0, 100}, {1, -1}, {2, 300}, {3, 100}, {4, -1}, {5, 300}}, 1000}, 305},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive(c.run, milliseconds(100)).closedAt, c.closedAt) << c.what;
  }
}

// Many requests, each moving the deadline three times (receive, write, keep-alive) within the
// step: the timer is set once a step, not once a phase. A pause keeps it firing once a step.
TEST(MovingDeadline, RequestsWithinAStepSetTheTimerOnceAStep) {
  Phases run;
  for (long t = 0; t < 1000; t += 2) {
    run.steps.push_back({t, 100});       // the request's first byte: receive time
    run.steps.push_back({t, -1});        // with a worker
    run.steps.push_back({t + 1, 100});   // the reply's write
    run.steps.push_back({t + 1, 300});   // keep-alive until the next
  }
  run.until = 1000;
  const Outcome out = drive(run, milliseconds(100));
  EXPECT_EQ(out.closedAt, -1);
  EXPECT_LE(out.timerSettings, 12) << "of 2,000 moves";

  const Outcome paused = drive({{{0, -2}}, 1000}, milliseconds(100));
  EXPECT_EQ(paused.closedAt, -1);
  EXPECT_GE(paused.timerSettings, 10) << "once a step, for a second";
}

}  // namespace
