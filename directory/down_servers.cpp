/*
 * Keeps one mark per failing server URL and decides from the clock who may try that server next.
 * admit, claimDueTrials and claimTrial hand out a trial by setting a flag and a lapse time on the
 * mark; the holder ends it with markDown, which starts a new back-off, or markUp, which erases the
 * mark. A URL without a mark counts as up. Changes to the map and its atomic count are made under
 * the one mutex, and so are the clock readings, so the clock source must not call back into this
 * object.
 */
#include "directory/down_servers.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// A trial under way blocks further ones only until it lapses, so a caller that never reports back
// cannot keep the server shut out for good.
bool due(const DownServers::Mark& mark, PoolClock::time_point now) {
  return now >= mark.retryAt && (!mark.trial || now >= mark.trialLapses);
}

std::string secondsText(PoolClock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s",
                std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  return text;
}

}  // namespace

// A maximum below the first back-off is raised to it, so that the first failure's wait never
// exceeds the limit.
DownServers::DownServers(std::chrono::milliseconds firstBackoff,
                         std::chrono::milliseconds maxBackoff, ClockSource clock)
    : firstBackoff_(firstBackoff),
      maxBackoff_(maxBackoff < firstBackoff ? firstBackoff : maxBackoff),
      clock_(std::move(clock)) {}

DownServers::Admission DownServers::admit(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = marks_.find(url);
  if (found == marks_.end()) return Admission::kUp;
  Mark& mark = found->second;
  const PoolClock::time_point now = clock_();
  if (!due(mark, now)) return Admission::kDown;
  // Testing and claiming happen under one lock, so of several threads asking at once only one gets
  // kTrial; the others find the flag set and get kDown.
  mark.trial = true;
  mark.trialLapses = now + mark.backoff;
  return Admission::kTrial;
}

bool DownServers::retryDue(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = marks_.find(url);
  return found != marks_.end() && due(found->second, clock_());
}

std::vector<std::string> DownServers::claimDueTrials() {
  std::vector<std::string> claimed;
  std::lock_guard<std::mutex> lock(mutex_);
  // One clock reading serves all marks, so every server is judged, and its lapse time set, from
  // the same moment.
  const PoolClock::time_point now = clock_();
  for (auto& [url, mark] : marks_) {
    if (!due(mark, now)) continue;
    mark.trial = true;
    mark.trialLapses = now + mark.backoff;
    claimed.push_back(url);
  }
  return claimed;
}

bool DownServers::claimTrial(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = marks_.find(url);
  if (found == marks_.end()) return false;
  Mark& mark = found->second;
  const PoolClock::time_point now = clock_();
  // Unlike due, this ignores retryAt, so a trial can start in the middle of a back-off; only
  // another trial that has not lapsed stands in the way.
  if (mark.trial && now < mark.trialLapses) return false;
  mark.trial = true;
  mark.trialLapses = now + mark.backoff;
  return true;
}

void DownServers::markDown(const std::string& url, Reason reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  const PoolClock::time_point now = clock_();
  // A fresh mark is default-constructed with a zero back-off, so its URL and first back-off are
  // filled in here. With a first back-off of 1 s and a maximum of 5 s, failures that each follow a
  // finished back-off wait 1, 2, 4, 5 and 5 s.
  auto [found, fresh] = marks_.try_emplace(url);
  Mark& mark = found->second;
  if (fresh) {
    mark.url = url;
    mark.backoff = firstBackoff_;
  } else if (now >= mark.retryAt) {
    // Failed again after its back-off: a server that stays away is asked less often. One that
    // several connections found down at once keeps its back-off.
    mark.backoff = std::min(maxBackoff_, mark.backoff * 2);
  }
  ++mark.failures;
  mark.reason = reason;
  mark.since = now;
  // The wait restarts from this failure even when the back-off did not grow, so a trial that fails
  // early also pushes the next try back.
  mark.retryAt = now + mark.backoff;
  // Ends the trial whoever reports the failure, its holder or a connection that was already open.
  mark.trial = false;
  // Stored before the mutex is released, so that the count anyMarked reads without locking follows
  // each change of the map.
  markCount_.store(marks_.size(), std::memory_order_release);
}

bool DownServers::markUp(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing the mark also drops its failure count and grown back-off, so a later failure starts
  // again from the first back-off.
  const bool had = marks_.erase(url) > 0;
  markCount_.store(marks_.size(), std::memory_order_release);
  return had;
}

void DownServers::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  marks_.clear();
  markCount_.store(0, std::memory_order_release);
}

size_t DownServers::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return marks_.size();
}

bool DownServers::marked(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return marks_.count(url) > 0;
}

bool DownServers::allMarked(const std::vector<std::string>& urls) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this test the loop would find nothing unmarked in an empty list and answer true.
  if (urls.empty()) return false;
  for (const std::string& url : urls) {
    if (marks_.count(url) == 0) return false;
  }
  return true;
}

std::vector<DownServers::Mark> DownServers::marks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Mark> all;
  for (const auto& entry : marks_) all.push_back(entry.second);
  return all;
}

std::string DownServers::describe(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = marks_.find(url);
  if (found == marks_.end()) return url + ": not tried";
  const Mark& mark = found->second;
  const PoolClock::time_point now = clock_();
  const char* what = mark.reason == Reason::kTimedOut ? "did not answer in time"
                                                      : "refused the connection";
  std::string text = url + ": not tried: it " + what + " " + secondsText(now - mark.since) +
                     " ago";
  if (mark.trial && now < mark.trialLapses) return text + ", and another request is trying it";
  // retryAt may already have passed when no one has claimed the trial yet; the wait is then given
  // as 0 s instead of a negative time.
  return text + ", and is tried again in " +
         secondsText(mark.retryAt > now ? mark.retryAt - now : PoolClock::duration::zero());
}
