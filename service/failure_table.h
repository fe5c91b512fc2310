// A table of failure counts that holds at most a fixed number of keys whatever is tried: the
// counts of the service's login throttle, one table by (realm, name) and one by client.
//
// Each key holds its failures within the window (from the first one), and the end of its lock
// if it is locked. A count whose window has passed is forgotten; a lock ends at its time. When
// the table is full, a new key takes the place of the entry that would be forgotten soonest
// among those that are not locked; only when every entry is locked does the lock that ends
// soonest go. So a flood of new names evicts the flood, never a lock that is in force while an
// unlocked entry is left.
//
// Times are milliseconds of the wall clock (they survive a restart), handed in by the caller.
//
// Threads: not safe for concurrent use; the throttle guards it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

struct FailureRecord {
  int failures = 0;
  int64_t firstFailureMs = 0;  // start of the window
  int64_t lockedUntilMs = 0;   // 0: not locked
};

class FailureTable {
 public:
  explicit FailureTable(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The key's record as of `nowMs` (a passed window or lock reads as nothing), or null.
  const FailureRecord* find(const std::string& key, int64_t nowMs, int64_t windowMs);
  // Counts one failure at nowMs in a window of windowMs; the record after it.
  FailureRecord& addFailure(const std::string& key, int64_t nowMs, int64_t windowMs);
  // Locks the key until untilMs.
  void lock(const std::string& key, int64_t untilMs, int64_t windowMs);
  // Forgets the key. Whether it was there.
  bool erase(const std::string& key);
  // Every live record as of nowMs, by key.
  std::vector<std::pair<std::string, FailureRecord>> live(int64_t nowMs, int64_t windowMs);
  // Puts a record read back from the file in place (bounded like any other).
  void restore(const std::string& key, const FailureRecord& record, int64_t windowMs);

  size_t size() const { return records_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    FailureRecord record;
    std::tuple<bool, int64_t> order;  // (locked, when it would be forgotten)
  };
  static std::tuple<bool, int64_t> orderOf(const FailureRecord& r, int64_t windowMs);
  void reorder(const std::string& key, Entry& entry, int64_t windowMs);
  void makeRoom();
  bool expired(const FailureRecord& r, int64_t nowMs, int64_t windowMs) const;

  size_t capacity_;
  std::map<std::string, Entry> records_;
  std::set<std::tuple<bool, int64_t, std::string>> byEviction_;
};
