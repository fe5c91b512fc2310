/*
 * Picks an entry's name by checking its values against the first RDN of its DN. Both overloads
 * pass their DN and values to one template, which matches through sameName; sameName compares
 * normalized copies, so the caller gets the entry's own spelling back.
 */
#include "directory/principal_name.h"

#include "directory/distinguished_name.h"
#include "directory/entry_view.h"

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name with caseIgnoreMatch's insignificant spaces dropped and ASCII letters folded.
std::string prepared(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool pendingSpace = false;
  for (char c : name) {
    if (c == ' ') {
      // A space is only noted here and written before the next other character, so leading and
      // trailing ones vanish: "  J  Doe " becomes "j doe".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(asciiLower(c));
  }
  return out;
}

}  // namespace

namespace {

template <class Values>
std::string namingValueIn(const std::string& dn, const Values& values,
                          const std::string& attribute) {
  if (values.empty()) return std::string();
  std::string rdnAttribute, rdnValue;
  // A DN that firstRdn cannot split also falls back to the first value.
  if (!firstRdn(dn, &rdnAttribute, &rdnValue) || rdnAttribute != attribute) {
    return std::string(values.front());
  }
  for (const auto& value : values) {
    if (sameName(value, rdnValue)) return std::string(value);
  }
  return std::string();
}

}  // namespace

std::string namingValueOf(const DirectoryEntry& entry, const std::string& attribute) {
  return namingValueIn(entry.dn, entry.values(attribute), attribute);
}

std::string namingValueOf(const EntryView& entry, const std::string& attribute) {
  return namingValueIn(entry.dn(), entry.values(attribute), attribute);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return prepared(a) == prepared(b);
}
