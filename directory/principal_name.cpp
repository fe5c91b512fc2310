#include "directory/principal_name.h"

#include "directory/distinguished_name.h"

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name with caseIgnoreMatch's insignificant spaces dropped and ASCII letters folded.
std::string prepared(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  bool pendingSpace = false;
  for (char c : name) {
    if (c == ' ') {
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

std::string namingValueOf(const DirectoryEntry& entry, const std::string& attribute) {
  const std::vector<std::string>& values = entry.values(attribute);
  if (values.empty()) return std::string();
  std::string rdnAttribute, rdnValue;
  if (!firstRdn(entry.dn, &rdnAttribute, &rdnValue) || rdnAttribute != attribute) {
    return values.front();
  }
  for (const std::string& value : values) {
    if (sameName(value, rdnValue)) return value;
  }
  return std::string();
}

bool sameName(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return prepared(a) == prepared(b);
}
