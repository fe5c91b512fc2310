#include "host/text_escapes.h"

#include <cstdint>
#include <cstring>

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

namespace {

// RapidJSON's decoder copies what it checks; only the check is wanted here.
struct ByteSink {
  using Ch = char;
  void Put(char) {}
};

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
size_t sequenceLength(std::string_view text) {
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return 1;
  rapidjson::MemoryStream in(text.data(), text.size());
  ByteSink sink;
  if (!rapidjson::UTF8<>::Validate(in, sink)) return 0;
  return in.Tell();
}

bool plainAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void appendHex(std::string* out, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(kDigits[c >> 4]);
  out->push_back(kDigits[c & 0x0f]);
}

// Whether each of the eight bytes of `word` is plain ASCII (0x20..0x7e): none below 0x20 (the
// borrow test flags a word holding one, though not always the right byte) and none at 0x7f or
// above (adding one lifts 0x7f into the high bit; a carry comes only out of a byte that has it).
bool plainWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  const uint64_t belowSpace = (word - kOnes * 0x20) & ~word & kHighs;
  const uint64_t deleteOrHigh = ((word + kOnes) | word) & kHighs;
  return (belowSpace | deleteOrHigh) == 0;
}

// How many bytes from `from` on are plain ASCII: account texts are, so eight are looked at a
// time until a word holds another byte.
size_t plainRun(std::string_view text, size_t from) {
  size_t end = from;
  for (uint64_t word; end + sizeof word <= text.size(); end += sizeof word) {
    std::memcpy(&word, text.data() + end, sizeof word);
    if (!plainWord(word)) break;
  }
  while (end < text.size() && plainAscii(static_cast<unsigned char>(text[end]))) ++end;
  return end - from;
}

}  // namespace

void appendPrintable(std::string* out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Account texts are mostly plain: copied a run at a time.
    const size_t run = plainRun(text, i);
    if (run != 0) {
      out->append(text.data() + i, run);
      i += run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 0 : sequenceLength(text.substr(i));
    // U+0080..U+009F are C2 80..C2 9F: control characters as much as the C0 ones.
    const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (length == 0 || c1) {
      for (size_t k = 0; k < (c1 ? 2 : 1); ++k) appendHex(out, static_cast<unsigned char>(text[i + k]));
      i += c1 ? 2 : 1;
      continue;
    }
    out->append(text.substr(i, length));
    i += length;
  }
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendPrintable(&out, text);
  return out;
}

bool isUtf8(std::string_view text) {
  // Account texts are mostly ASCII: eight bytes at a time while no byte has its high bit.
  size_t start = 0;
  for (uint64_t word; start + sizeof word <= text.size(); start += sizeof word) {
    std::memcpy(&word, text.data() + start, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  for (size_t i = start; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
      continue;
    }
    const size_t length = sequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string replacingBadUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequenceLength(text.substr(i));
    if (length == 0) {
      out.append("\xef\xbf\xbd");
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}
