#include "directory/posix_ids.h"

#include <algorithm>

namespace {

constexpr uint32_t kFirstDefaultId = 10000;
constexpr uint32_t kLastId = 0x7fffffffu;

std::optional<uint32_t> decimalId(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > kLastId) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

PosixIdRange defaultPosixIdRange() { return PosixIdRange{kFirstDefaultId, kLastId}; }

std::optional<uint32_t> nextPosixId(const std::vector<std::string>& inUse,
                                    const PosixIdRange& range, uint32_t tried) {
  uint64_t next = range.first;
  for (const std::string& text : inUse) {
    const std::optional<uint32_t> id = decimalId(text);
    if (id && *id >= range.first && *id <= range.last) next = std::max<uint64_t>(next, *id + 1ull);
  }
  if (tried >= range.first) next = std::max<uint64_t>(next, tried + 1ull);
  if (next > range.last) return std::nullopt;
  return static_cast<uint32_t>(next);
}

bool earlierEntry(const std::string& csnA, const std::string& createdA, const std::string& csnB,
                  const std::string& createdB) {
  if (!csnA.empty() && !csnB.empty()) return csnA < csnB;
  return !createdA.empty() && !createdB.empty() && createdA < createdB;
}
