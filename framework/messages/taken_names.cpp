/*
 * Remembers pairs of name and domain in an append-only text, found through a linear-probing hash
 * table whose slots refer to entries by number. No entry is ever removed, so a probe that reaches
 * an empty slot proves the pair is new.
 */
#include "framework/messages/taken_names.h"

#include <functional>

namespace {

uint32_t hashOf(std::string_view name, std::string_view domain) {
  const std::hash<std::string_view> hash;
  // Mixed so that "ab"/"" and "a"/"b" part.
  const size_t mixed = hash(name) * 31 + hash(domain);
  return static_cast<uint32_t>(mixed ^ (mixed >> 32));
}

}  // namespace

bool QORTakenNames::take(std::string_view name, std::string_view domain) {
  // A slot counts entries in 32 bits; a listing of four billion names would fail long before.
  if (entries_.size() >= UINT32_MAX - 1) return false;
  // Must come before the mask is computed: the first call creates the 64 slots. Later the 33rd
  // name doubles them to 128, so empty slots always remain to end the probe loop.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const uint32_t hash = hashOf(name, domain);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.entry == 0) {
      entries_.push_back({text_.size(), name.size(), domain.size()});
      text_.append(name);
      text_.append(domain);
      slot = {hash, static_cast<uint32_t>(entries_.size())};
      return true;
    }
    if (slot.hash == hash && holds(entries_[slot.entry - 1], name, domain)) return false;
  }
}

bool QORTakenNames::holds(const Entry& entry, std::string_view name,
                          std::string_view domain) const {
  const std::string_view text(text_);
  return text.substr(entry.offset, entry.nameLength) == name &&
         text.substr(entry.offset + entry.nameLength, entry.domainLength) == domain;
}

void QORTakenNames::grow() {
  constexpr size_t kFirstSlots = 64;
  std::vector<Slot> slots(slots_.empty() ? kFirstSlots : slots_.size() * 2);
  const size_t mask = slots.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.entry == 0) continue;
    // The stored hash gives the new place without reading the text; entries are already distinct,
    // so the first empty slot serves.
    size_t i = slot.hash & mask;
    while (slots[i].entry != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_.swap(slots);
}
