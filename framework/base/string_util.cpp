#include "framework/base/string_util.h"

#include <fnmatch.h>
#include <locale.h>

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The locales that matching runs in, made once for the process and never freed. Matching must
// not depend on whether the program called setlocale, nor on the user's language: names are
// UTF-8 text. (locale_t)0 when the C library has no such locale.
locale_t utf8Locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK | LC_COLLATE_MASK, "C.UTF-8", nullptr);
  return utf8;
}

locale_t byteLocale() {
  static const locale_t bytes = newlocale(LC_CTYPE_MASK | LC_COLLATE_MASK, "C", nullptr);
  return bytes;
}

// fnmatch in `locale` for this thread only, the thread's own locale restored afterwards.
// Without the locale, in the thread's own.
int fnmatchIn(locale_t locale, const char* pattern, const char* text, int flags) {
  if (locale == nullptr) return ::fnmatch(pattern, text, flags);
  const locale_t previous = uselocale(locale);
  const int result = ::fnmatch(pattern, text, flags);
  uselocale(previous);
  return result;
}

// The length of a bracket expression's "[:name:]", "[=c=]" or "[.c.]" starting at `at`, or 0
// when it is not closed; *unknownClass when a "[:name:]" names no class.
size_t bracketTerm(const std::string& pattern, size_t at, std::string* unknownClass) {
  const char kind = pattern[at + 1];
  const std::string close = std::string(1, kind) + "]";
  const size_t end = pattern.find(close, at + 2);
  if (end == std::string::npos) return 0;
  if (kind == ':') {
    static const char* const kClasses[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                           "lower", "print", "punct", "space", "upper", "xdigit"};
    const std::string name = pattern.substr(at + 2, end - at - 2);
    bool known = false;
    for (const char* c : kClasses) known = known || name == c;
    if (!known) *unknownClass = name;
  }
  return end + 2 - at;
}

// The end of the bracket expression that opens at `open` (one past its ']'), or npos when it is
// never closed. A ']' right after the '[' (or after its '!' or '^') is a member, not the end.
size_t bracketEnd(const std::string& pattern, size_t open, std::string* unknownClass) {
  size_t i = open + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == ']') return i + 1;
    if (c == '\\') {
      i += 2;
    } else if (c == '[' && i + 1 < pattern.size() &&
               (pattern[i + 1] == ':' || pattern[i + 1] == '=' || pattern[i + 1] == '.')) {
      const size_t length = bracketTerm(pattern, i, unknownClass);
      i += length == 0 ? 1 : length;
    } else {
      ++i;
    }
  }
  return std::string::npos;
}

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
  int result = fnmatchIn(utf8Locale(), pattern.c_str(), text.c_str(), native);
  // fnmatch gives up (neither 0 nor FNM_NOMATCH) on bytes that are no UTF-8; such a name still
  // matches as bytes, as it did before names were read as UTF-8.
  if (result != 0 && result != FNM_NOMATCH) {
    result = fnmatchIn(byteLocale(), pattern.c_str(), text.c_str(), native);
  }
  return result == 0 ? 0 : FNM_NOMATCH;
}

std::string patternProblem(const std::string& pattern) {
  if (pattern.find('\0') != std::string::npos) return "it holds a NUL character";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return "it ends in a lone backslash";
      ++i;
    } else if (pattern[i] == '[') {
      std::string unknownClass;
      const size_t end = bracketEnd(pattern, i, &unknownClass);
      if (end == std::string::npos) {
        return "the '[' at position " + std::to_string(i + 1) + " is never closed by ']'";
      }
      if (!unknownClass.empty()) return "[:" + unknownClass + ":] is no character class";
      i = end - 1;
    }
  }
  return std::string();
}
