/*
 * Two containers are kept in step: records_ finds an entry by key, and byEviction_ sorts the same
 * keys by how soon they may go. Each entry stores the order it was filed under, which is what
 * finds its element in the set again. Nothing expires by itself: find(), addFailure() and live()
 * drop the passed entries they meet.
 */
#include "service/failure_table.h"

#include <algorithm>

std::tuple<bool, int64_t> FailureTable::orderOf(const FailureRecord& r, int64_t windowMs) {
  const bool locked = r.lockedUntilMs != 0;
  // A first failure at 1000 with a window of 60000 gives (false, 61000); a lock until 31000 gives
  // (true, 31000), which sorts later although its time is sooner, since false orders before true.
  return {locked, locked ? r.lockedUntilMs : r.firstFailureMs + windowMs};
}

bool FailureTable::expired(const FailureRecord& r, int64_t nowMs, int64_t windowMs) const {
  // For a locked record the lock alone decides: a window that passes meanwhile does not forget it.
  if (r.lockedUntilMs != 0) return nowMs >= r.lockedUntilMs;
  return nowMs >= r.firstFailureMs + windowMs;
}

void FailureTable::reorder(const std::string& key, Entry& entry, int64_t windowMs) {
  // The old element must go before entry.order changes; afterwards its key in the set could not be
  // rebuilt, and makeRoom() would later evict by the stale one.
  byEviction_.erase({std::get<0>(entry.order), std::get<1>(entry.order), key});
  entry.order = orderOf(entry.record, windowMs);
  byEviction_.insert({std::get<0>(entry.order), std::get<1>(entry.order), key});
}

// The first of the eviction order: unlocked before locked, each the soonest forgotten first.
void FailureTable::makeRoom() {
  // Stops one below capacity, leaving the place that the caller fills next.
  while (records_.size() >= capacity_ && !byEviction_.empty()) {
    const auto first = byEviction_.begin();
    records_.erase(std::get<2>(*first));
    byEviction_.erase(first);
  }
}

const FailureRecord* FailureTable::find(const std::string& key, int64_t nowMs,
                                        int64_t windowMs) {
  const auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  if (expired(it->second.record, nowMs, windowMs)) {
    erase(key);
    return nullptr;
  }
  return &it->second.record;
}

FailureRecord& FailureTable::addFailure(const std::string& key, int64_t nowMs, int64_t windowMs) {
  auto it = records_.find(key);
  // A passed record is dropped first, so this failure counts as 1 in a new window starting at
  // nowMs.
  if (it != records_.end() && expired(it->second.record, nowMs, windowMs)) {
    erase(key);
    it = records_.end();
  }
  if (it == records_.end()) {
    makeRoom();
    Entry entry;
    entry.record.firstFailureMs = nowMs;
    entry.order = orderOf(entry.record, windowMs);
    it = records_.emplace(key, entry).first;
    byEviction_.insert({std::get<0>(entry.order), std::get<1>(entry.order), key});
  }
  // The count is no part of the order, and firstFailureMs stays put, so byEviction_ needs no
  // update here.
  ++it->second.record.failures;
  return it->second.record;
}

void FailureTable::lock(const std::string& key, int64_t untilMs, int64_t windowMs) {
  const auto it = records_.find(key);
  if (it == records_.end()) return;
  it->second.record.lockedUntilMs = untilMs;
  reorder(key, it->second, windowMs);
}

bool FailureTable::erase(const std::string& key) {
  const auto it = records_.find(key);
  if (it == records_.end()) return false;
  byEviction_.erase({std::get<0>(it->second.order), std::get<1>(it->second.order), key});
  records_.erase(it);
  return true;
}

std::vector<std::pair<std::string, FailureRecord>> FailureTable::live(int64_t nowMs,
                                                                      int64_t windowMs) {
  // Keys are gathered first because erase() inside the loop would invalidate the iterator it
  // stands on.
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, FailureRecord>> result;
  for (const auto& [key, entry] : records_) {
    if (expired(entry.record, nowMs, windowMs)) {
      gone.push_back(key);
    } else {
      result.emplace_back(key, entry.record);
    }
  }
  for (const std::string& key : gone) erase(key);
  return result;
}

void FailureTable::restore(const std::string& key, const FailureRecord& record,
                           int64_t windowMs) {
  // emplace() would keep an existing record, so the old one goes first; that also frees its place,
  // and replacing a key in a full table evicts no other.
  erase(key);
  makeRoom();
  Entry entry;
  entry.record = record;
  entry.order = orderOf(record, windowMs);
  records_.emplace(key, entry);
  byEviction_.insert({std::get<0>(entry.order), std::get<1>(entry.order), key});
}
