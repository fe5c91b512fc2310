#include "host/json_writer.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether a byte of the eight may need an escape: one below 0x20, a quote or a backslash. It
// may say yes where none does (a borrow past a byte that does), never no where one does.
bool mayNeedEscape(const char* eight) {
  uint64_t word;
  std::memcpy(&word, eight, sizeof word);
  const auto zeroByte = [](uint64_t x) { return (x - kEachByte) & ~x & kHighBits; };
  const uint64_t control = (word - kEachByte * 0x20) & ~word & kHighBits;
  return (control | zeroByte(word ^ (kEachByte * '"')) | zeroByte(word ^ (kEachByte * '\\'))) !=
         0;
}

// The letter after the backslash, 'u' for \u00XX, or 0 for a byte written as it is.
char escapeOf(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

void putEscape(OutputBuffer& out, unsigned char c, char letter) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.Reserve(6);
  out.PutUnsafe('\\');
  out.PutUnsafe(letter);
  if (letter != 'u') return;
  out.PutUnsafe('0');
  out.PutUnsafe('0');
  out.PutUnsafe(kHex[c >> 4]);
  out.PutUnsafe(kHex[c & 0xF]);
}

}  // namespace

void putJsonString(OutputBuffer& out, std::string_view text) {
  out.Put('"');
  const char* next = text.data();
  const char* const end = next + text.size();
  const char* run = next;
  while (next != end) {
    if (end - next >= 8 && !mayNeedEscape(next)) {
      next += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(*next);
    const char letter = escapeOf(c);
    if (letter == 0) {
      ++next;
      continue;
    }
    out.append(std::string_view(run, static_cast<size_t>(next - run)));
    putEscape(out, c, letter);
    run = ++next;
  }
  out.append(std::string_view(run, static_cast<size_t>(end - run)));
  out.Put('"');
}
