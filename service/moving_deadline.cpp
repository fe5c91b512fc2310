/*
 * Keeps one deadline and the time its timer is set for, and answers each change with a new timer
 * time, or none where the pending timer will do. The caller sets the timer and reports its firing
 * to fired().
 */
#include "service/moving_deadline.h"

#include <algorithm>

boost::optional<MovingDeadline::Clock::time_point> MovingDeadline::move(Clock::time_point now,
                                                                       Clock::duration after) {
  deadline_ = now + after;
  if (timerAt_ <= deadline_) return boost::none;  // it fires in time, and moves on if early
  return setTimer(now);
}

boost::optional<MovingDeadline::Clock::time_point> MovingDeadline::pause(Clock::time_point now) {
  deadline_ = kPaused;
  if (timerAt_ != kNone) return boost::none;
  timerAt_ = now + step_;
  return timerAt_;
}

bool MovingDeadline::fired(Clock::time_point now, boost::optional<Clock::time_point>* next) {
  timerAt_ = kNone;
  *next = boost::none;
  if (deadline_ == kNone) return false;
  if (deadline_ == kPaused) {
    timerAt_ = now + step_;
    *next = timerAt_;
    return false;
  }
  if (now >= deadline_) return true;
  *next = setTimer(now);
  return false;
}

boost::optional<MovingDeadline::Clock::time_point> MovingDeadline::setTimer(
    Clock::time_point now) {
  // With a step of 5 s, a deadline 12 s ahead takes firings at 5, 10 and 12 s.
  timerAt_ = std::min(deadline_, now + step_);
  return timerAt_;
}
