#include "host/json_writer.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether a byte of the eight needs an escape: one below 0x20, a quote or a backslash. The
// bytes it flags may include some that need none (a borrow past one that does), never a word
// without one.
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

bool needsEscape(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// Where the first byte that needs an escape is, or the size. A word that may need one does
// hold one (a false alarm only sits above a byte that needs an escape), so the bytes from
// there are looked at one by one, as is the short end.
size_t firstEscape(std::string_view text) {
  size_t at = 0;
  while (text.size() - at >= 8 && !mayNeedEscape(text.data() + at)) at += 8;
  while (at < text.size() && !needsEscape(text[at])) ++at;
  return at;
}

}  // namespace

void putJsonString(OutputBuffer& out, std::string_view text) {
  out.Reserve(text.size() + 2);  // the text that needs no escape: one check, one copy
  out.PutUnsafe('"');
  for (size_t at = firstEscape(text); at != text.size(); at = firstEscape(text)) {
    out.append(text.substr(0, at));
    const auto c = static_cast<unsigned char>(text[at]);
    putEscape(out, c, escapeOf(c));
    text.remove_prefix(at + 1);
  }
  out.append(text);
  out.Put('"');
}
