#include "framework/base/string_util.h"

#include <fnmatch.h>

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string toLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = lowerAscii(c);
  return out;
}

int compareNoCase(const std::string& a, const std::string& b, int length) {
  const size_t limit = length < 0 ? std::string::npos : static_cast<size_t>(length);
  for (size_t i = 0; i < limit; ++i) {
    const bool endA = i >= a.size();
    const bool endB = i >= b.size();
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
    const unsigned char ca = static_cast<unsigned char>(lowerAscii(a[i]));
    const unsigned char cb = static_cast<unsigned char>(lowerAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

int fnmatchU(const std::string& pattern, const std::string& text, int flags) {
  // fnmatch sees C strings: a NUL inside either would silently cut it short and could make a
  // longer text match.
  if (pattern.find('\0') != std::string::npos || text.find('\0') != std::string::npos) {
    return FNM_NOMATCH;
  }
  int native = flags & ~QOR_FNM_CASEFOLD;
  if ((flags & QOR_FNM_CASEFOLD) != 0) native |= FNM_CASEFOLD;
  return ::fnmatch(pattern.c_str(), text.c_str(), native) == 0 ? 0 : FNM_NOMATCH;
}
