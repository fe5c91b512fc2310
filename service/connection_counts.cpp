/*
 * Each method takes the one mutex for its whole body, so a limit check and the count it allows are
 * a single step. A connection goes through admit() and later remove(), a request through
 * startRequest() and, if that returned true, one endRequest(). The totals are unsigned, so an end
 * without its start would wrap them.
 */
#include "service/connection_counts.h"

bool ConnectionCounts::admit(const Connection* key, boost::weak_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entered before the limit is checked, so a refused connection is also in the table and needs
  // its remove(), with `admitted` false.
  live_.emplace(key, std::move(connection));
  if (connections_ >= limits_.maxConnections) return false;
  ++connections_;
  return true;
}

void ConnectionCounts::remove(const Connection* key, bool admitted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (admitted) --connections_;
  live_.erase(key);
}

bool ConnectionCounts::startRequest(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t& mine = inFlightByUid_[uid];
  if (mine >= limits_.maxInFlightPerUid) {
    return false;
  }
  ++mine;
  ++inFlight_;
  return true;
}

void ConnectionCounts::endRequest(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = inFlightByUid_.find(uid);
  // The entry goes with the uid's last request, so finished uids do not pile up in the map.
  if (found != inFlightByUid_.end() && --found->second == 0) inFlightByUid_.erase(found);
  --inFlight_;
}

std::vector<boost::weak_ptr<Connection>> ConnectionCounts::beginDrain() {
  std::lock_guard<std::mutex> lock(mutex_);
  draining_ = true;
  std::vector<boost::weak_ptr<Connection>> open;
  for (const auto& entry : live_) open.push_back(entry.second);
  return open;
}

bool ConnectionCounts::drained() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return draining_ && inFlight_ == 0;
}

size_t ConnectionCounts::inFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_;
}

size_t ConnectionCounts::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
