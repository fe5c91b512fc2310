// DownServers: the directory servers that timed out or refused connections lately, by URL
// (scheme, host and port), and when each is tried again.
//
// A server that is marked down is skipped by every connection that opens: it goes straight to
// the next server of its list instead of waiting out the timeouts again. The mark lasts a
// back-off, `firstBackoff` at first and twice as long after each further failure, at most
// `maxBackoff`. Once the back-off has run out, the next connection to ask gets the server for
// a trial, and no other is sent there until that trial ends (markDown or markUp): while a
// server still hangs, one request a back-off pays for finding out, not every request at once.
// The registry's probe() asks for the trials that are due itself, so that where the agent
// drives it no request pays. A trial whose end is never reported lapses after one back-off.
//
// Threads: one object is shared by every connection of a registry, on any thread. Every
// member is guarded by one mutex, which is held for the look-up or update only, never while a
// server is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "directory/pool_clock.h"

class DownServers {
 public:
  enum class Admission {
    kUp,     // not marked: try it
    kTrial,  // its back-off ran out and this caller tries it; report how it went
    kDown,   // skip it
  };
  enum class Reason { kTimedOut, kRefused };

  struct Mark {
    std::string url;
    Reason reason = Reason::kTimedOut;
    int failures = 0;                        // in a row
    std::chrono::milliseconds backoff{0};    // the current one
    PoolClock::time_point since;             // the last failure
    PoolClock::time_point retryAt;           // when the back-off runs out
    bool trial = false;                      // a trial is under way
    PoolClock::time_point trialLapses;
  };

  DownServers(std::chrono::milliseconds firstBackoff, std::chrono::milliseconds maxBackoff,
              ClockSource clock = steadyClock());
  DownServers(const DownServers&) = delete;
  DownServers& operator=(const DownServers&) = delete;

  // Whether a connection may try `url` now (kTrial claims the trial).
  Admission admit(const std::string& url);
  // Whether `url` is marked and its back-off has run out, with no trial under way; claims
  // nothing.
  bool retryDue(const std::string& url) const;
  // The servers whose trial is due, each claimed for the caller.
  std::vector<std::string> claimDueTrials();
  // Claims the trial of `url` whatever its back-off: for the probe, where requests no longer
  // try a server of their own (every server of their directory is marked). False when `url`
  // is not marked or a trial is under way.
  bool claimTrial(const std::string& url);

  // `url` timed out or refused the connection: marked down, or its back-off grown.
  void markDown(const std::string& url, Reason reason);
  // `url` answered (whatever it said): its mark, if any, is gone. True when there was one.
  bool markUp(const std::string& url);
  // Forgets every mark.
  void clear();

  size_t count() const;
  // Whether any server is marked, without the mutex: what a request asks before anything
  // else, while nothing is marked (the usual case), costs one load. A mark made or dropped at
  // the same moment may be seen either way, as with any answer about marks that others change.
  bool anyMarked() const { return markCount_.load(std::memory_order_acquire) != 0; }
  // Whether `url` is marked down (its back-off running or run out); claims nothing.
  bool marked(const std::string& url) const;
  // Whether every one of `urls` is marked down; false for none.
  bool allMarked(const std::vector<std::string>& urls) const;
  std::vector<Mark> marks() const;
  // For messages: why `url` was skipped and when it is tried again.
  std::string describe(const std::string& url) const;

 private:
  std::chrono::milliseconds firstBackoff_;
  std::chrono::milliseconds maxBackoff_;
  ClockSource clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Mark> marks_;
  std::atomic<size_t> markCount_{0};  // marks_.size(), set under mutex_ after each change
};
