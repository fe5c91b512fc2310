// MovingDeadline: the one deadline of a connection, which each phase (receive, write,
// keep-alive, linger) moves, and when the connection's one timer must be set for it. The timer
// is never set further ahead than a step (the shortest time a phase but the linger has), so
// that moving the deadline later, which nearly every phase does, needs no new setting: the
// timer fires early, finds the deadline ahead and is set again for it then. A request then
// changes no timer of the kernel and cancels no wait, where arming a timer for each phase and
// cancelling it after were three of each a request.
//
// Threads: plain logic, no clock of its own (the caller passes the time); used on the
// connection's I/O thread only.
#pragma once

#include <chrono>

#include <boost/optional.hpp>

class MovingDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MovingDeadline(Clock::duration step) : step_(step) {}

  // The deadline is now `after` from `now`. Answers when the timer must be set anew, or none
  // when it is set already to fire at or before the deadline.
  [[nodiscard]] boost::optional<Clock::time_point> move(Clock::time_point now,
                                                        Clock::duration after);
  // No deadline (while the I/O thread writes for a worker): a timer that is set fires and
  // finds none.
  void clear() { deadline_ = kNone; }
  // No deadline, but the timer keeps firing once a step (while a worker has the request, which
  // it may end without a word to the I/O thread: the timer looks then). Answers when the timer
  // must be set, or none when it is set already.
  [[nodiscard]] boost::optional<Clock::time_point> pause(Clock::time_point now);
  // The timer fired at `now`. True: the deadline has passed. False: *next says when to set the
  // timer again, or none when there is no deadline (and no pause).
  [[nodiscard]] bool fired(Clock::time_point now, boost::optional<Clock::time_point>* next);

 private:
  static constexpr Clock::time_point kNone = Clock::time_point::max();
  static constexpr Clock::time_point kPaused = Clock::time_point::max() - Clock::duration(1);

  boost::optional<Clock::time_point> setTimer(Clock::time_point now);

  Clock::duration step_;
  Clock::time_point deadline_ = kNone;
  Clock::time_point timerAt_ = kNone;  // kNone: the timer waits for nothing
};
