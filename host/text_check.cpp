#include "host/text_check.h"

#include <cstdint>
#include <cstdio>

namespace {

std::string codePoint(uint32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

std::string position(size_t at) { return " (byte " + std::to_string(at + 1) + ")"; }

// The length of the UTF-8 sequence that starts with `lead` and the smallest code point it may
// carry; 0 for a byte that starts none.
size_t sequenceLength(unsigned char lead, uint32_t* smallest, uint32_t* bits) {
  if (lead < 0x80) {
    *smallest = 0;
    *bits = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    *smallest = 0x80;
    *bits = lead & 0x1F;
    return 2;
  }
  if ((lead & 0xF0) == 0xE0) {
    *smallest = 0x800;
    *bits = lead & 0x0F;
    return 3;
  }
  if ((lead & 0xF8) == 0xF0) {
    *smallest = 0x10000;
    *bits = lead & 0x07;
    return 4;
  }
  return 0;
}

// Decodes the character at `at`: its code point and length, or 0 when the bytes are no UTF-8.
size_t decode(const std::string& text, size_t at, uint32_t* out) {
  uint32_t smallest = 0, c = 0;
  const size_t length = sequenceLength(static_cast<unsigned char>(text[at]), &smallest, &c);
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return length;
}

bool isControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string textProblem(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    const size_t length = decode(text, at, &c);
    if (length == 0) return "is not valid UTF-8" + position(at);
    if (isControl(c)) return "holds the control character " + codePoint(c) + position(at);
    at += length;
  }
  return std::string();
}
