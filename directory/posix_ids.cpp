/*
 * Turns the id texts read from the directory into the next id to try or a counter's value. A
 * malformed text is skipped among the ids in use, but leaves a counter without a value. Callers do
 * the reading and writing.
 */
#include "directory/posix_ids.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "directory/directory_sid.h"

namespace {

constexpr uint32_t kFirstDefaultId = 10000;
constexpr uint32_t kLastId = 0x7fffffffu;

// A POSIX id of the range that ids may take (up to 2^31 - 1), or none.
std::optional<uint32_t> decimalId(const std::string& text) {
  const std::optional<uint32_t> id = parsePosixId(text);
  if (!id || *id > kLastId) return std::nullopt;
  return id;
}

}  // namespace

PosixIdRange defaultPosixIdRange() { return PosixIdRange{kFirstDefaultId, kLastId}; }

std::optional<uint32_t> nextPosixId(const std::vector<std::string>& inUse,
                                    const PosixIdRange& range, uint32_t tried) {
  uint64_t next = range.first;
  for (const std::string& text : inUse) {
    const std::optional<uint32_t> id = decimalId(text);
    // Ids outside the range do not count: for 10000-10005 with 9000 and 10002 in use and 10003
    // tried, the result is 10004.
    if (id && *id >= range.first && *id <= range.last) next = std::max<uint64_t>(next, *id + 1ull);
  }
  if (tried >= range.first) next = std::max<uint64_t>(next, tried + 1ull);
  // Gaps are not filled, so one entry at range.last uses the range up.
  if (next > range.last) return std::nullopt;
  return static_cast<uint32_t>(next);
}

bool earlierEntry(const std::string& csnA, const std::string& createdA, const std::string& csnB,
                  const std::string& createdB) {
  // Equal CSNs give false without a look at the timestamps.
  if (!csnA.empty() && !csnB.empty()) return csnA < csnB;
  return !createdA.empty() && !createdB.empty() && createdA < createdB;
}

std::string idCounterName(const std::string& attribute, const PosixIdRange& range) {
  // A changed format would leave existing counters unread and start new ones.
  return "next-" + attribute + "-" + std::to_string(range.first) + "-" +
         std::to_string(range.last);
}

std::optional<uint32_t> counterValue(const std::vector<std::string>& values) {
  if (values.size() != 1) return std::nullopt;
  const std::optional<uint32_t> value = parsePosixId(values.front());
  // One past kLastId must pass, so that takeCountedId reports a used-up range, not an unreadable
  // counter.
  if (!value || *value > kLastId + 1u) return std::nullopt;
  return value;
}

void pauseAfterLostRace() {
  static thread_local std::minstd_rand random(std::random_device{}());
  // Sleeps 1 to 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 20));
}
