// SIDs: binary layout, text form, well-known kinds and the message codec.
#include "framework/security/sid.h"

#include <cstring>
#include <utility>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message.h"

namespace {

// Converts SIDs between their value (an authority and a list of sub-authorities), the binary
// layout, the text form and message elements. The message writer and reader go through toString
// and fromString, so elements carry the text form. Constructors accept any numbers, so the
// encoders check validity first, while the decoders build local values and store them only after
// the last check. The binary form mixes byte orders: the authority is big-endian, the
// sub-authorities little-endian.
constexpr char kSidType[] = "sid";
constexpr uint8_t kRevision = 1;
// One revision byte, one count byte and six authority bytes; the sub-authorities follow at four
// bytes each.
constexpr size_t kHeaderLength = 8;

struct WellKnownSID {
  int kind;
  uint64_t authority;
  std::vector<uint32_t> sub;
};

// The one table of well-known kinds (sid.h lists what each one is for).
const std::vector<WellKnownSID>& wellKnownTable() {
  // Built once, on the first call, and only read afterwards.
  static const std::vector<WellKnownSID> table = {
      {1, 1, {0}},          // everyone
      {2, 2, {0}},          // local
      {3, 5, {11}},         // authenticated users
      {4, 5, {18}},         // local system: the agent itself
      {9, 5, {32, 545}},    // users
      {10, 5, {32, 546}},   // guests
  };
  return table;
}

// Decimal digits only, no sign, no overflow past `max`.
[[nodiscard]] bool parseDecimal(const std::string& text, uint64_t max, uint64_t* out) {
  // The largest 64-bit number has 20 digits. Leading zeros count towards this limit.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With max 4294967295 and v 429496729, digit 5
    // passes because (max - 5) / 10 is 429496729, while digit 6 gives 429496728 and is refused. A
    // max below 9 would make the subtraction wrap.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

[[nodiscard]] bool parseHex(const std::string& text, uint64_t* out) {
  // Twelve hex digits are 48 bits, the width of the six authority bytes, so no separate maximum is
  // needed.
  if (text.empty() || text.size() > 12) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

[[nodiscard]] bool parseAuthority(const std::string& text, uint64_t* out) {
  // A bare "0x" has no digits and falls through to parseDecimal, which refuses the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return parseHex(text.substr(2), out);
  }
  return parseDecimal(text, QORSID::kMaxAuthority, out);
}

// Keeps empty parts: "S-1--5" gives "S", "1", "" and "5". The number parsers refuse the empty
// part, so doubled or trailing dashes do not pass. An empty text gives one empty part.
std::vector<std::string> splitDashes(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) return parts;
    start = dash + 1;
  }
}

// The empty SID (no authority, no sub-authorities) stands for "no SID"; no parser yields it, so
// every SID that decodes also encodes.
bool isEmptySID(uint64_t authority, const std::vector<uint32_t>& sub) {
  return authority == 0 && sub.empty();
}

}  // namespace

QORSID::QORSID(uint64_t authority, std::vector<uint32_t> subAuthorities)
    : authority_(authority), sub_(std::move(subAuthorities)) {}

// The constructor does not check its arguments, so toBinary, toString and the message writer rely
// on this test.
bool QORSID::isValid() const {
  return revision_ == kRevision && sub_.size() <= static_cast<size_t>(kMaxSubAuthorities) &&
         authority_ <= kMaxAuthority && !isEmptySID(authority_, sub_);
}

std::string QORSID::toBinary() const {
  uint8_t bytes[kMaxBinaryLength];
  // An invalid SID has length 0 and so becomes an empty string.
  const size_t length = toBinary(bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

size_t QORSID::toBinary(uint8_t* out, size_t size) const {
  if (!isValid()) return 0;
  return toBinary(authority_, sub_.data(), sub_.size(), out, size);
}

size_t QORSID::toBinary(uint64_t authority, const uint32_t* subAuthorities, size_t count,
                        uint8_t* out, size_t size) {
  // Two sub-authorities need 8 + 4 * 2 = 16 bytes. A huge count could wrap this product, but the
  // count is bounded in the test below before a byte is written.
  const size_t length = kHeaderLength + 4 * count;
  if (out == nullptr || length > size || count > static_cast<size_t>(kMaxSubAuthorities) ||
      authority > kMaxAuthority || (authority == 0 && count == 0) ||
      (count != 0 && subAuthorities == nullptr)) {
    return 0;
  }
  out[0] = kRevision;
  out[1] = static_cast<uint8_t>(count);
  // Most significant byte first: authority 5 becomes 00 00 00 00 00 05.
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<uint8_t>(authority >> (40 - 8 * i));
  for (size_t s = 0; s < count; ++s) {
    for (int i = 0; i < 4; ++i) {
      // Least significant byte first: 545, or 0x221, becomes 21 02 00 00.
      out[kHeaderLength + 4 * s + i] = static_cast<uint8_t>(subAuthorities[s] >> (8 * i));
    }
  }
  return length;
}

int QORSID::fromBinary(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Length 0 means that the size is not known. The count byte then decides how far the read goes,
  // so the caller must guarantee a complete SID at data.
  if (p == nullptr || (length != 0 && length < kHeaderLength)) {
    setErrorMessage("invalid sid");
    return qor_result::kFailed;
  }
  const uint8_t revision = p[0];
  const size_t count = p[1];
  if (revision != kRevision || count > static_cast<size_t>(kMaxSubAuthorities)) {
    setErrorMessage("invalid sid");
    return qor_result::kFailed;
  }
  const size_t own = kHeaderLength + 4 * count;
  // A given length must match exactly, so trailing bytes are refused as well as missing ones.
  if (length != 0 && length != own) {
    setErrorMessage("invalid sid");
    return qor_result::kFailed;
  }
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | p[2 + i];
  std::vector<uint32_t> sub(count);
  for (size_t s = 0; s < count; ++s) {
    const uint8_t* q = p + kHeaderLength + 4 * s;
    sub[s] = static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 |
             static_cast<uint32_t>(q[2]) << 16 | static_cast<uint32_t>(q[3]) << 24;
  }
  if (isEmptySID(authority, sub)) {
    setErrorMessage("invalid sid");
    return qor_result::kFailed;
  }
  // The members change only here, after every check, so a failed call keeps the old SID.
  revision_ = revision;
  authority_ = authority;
  sub_ = std::move(sub);
  return qor_result::kOk;
}

std::string QORSID::toString() const {
  if (!isValid()) return std::string();
  std::string text = "S-1-";
  // Authorities of 32 bits or less print in decimal, larger ones as 0x and twelve hex digits:
  // 4294967296 becomes 0x000100000000. parseAuthority reads both forms.
  if (authority_ < (1ull << 32)) {
    text += std::to_string(authority_);
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    text += "0x";
    for (int i = 11; i >= 0; --i) text.push_back(kHex[(authority_ >> (4 * i)) & 0x0F]);
  }
  for (uint32_t s : sub_) {
    text.push_back('-');
    text += std::to_string(s);
  }
  return text;
}

int QORSID::fromString(const std::string& text, QORSID* out) {
  if (out == nullptr) return invalidArgument();
  const std::vector<std::string> parts = splitDashes(text);
  uint64_t authority = 0;
  // "S", revision, authority, then up to 15 sub-authorities.
  if (parts.size() < 3 || parts.size() > 3 + static_cast<size_t>(kMaxSubAuthorities) ||
      (parts[0] != "S" && parts[0] != "s") || parts[1] != "1" ||
      !parseAuthority(parts[2], &authority)) {
    setErrorMessage("invalid sid");
    return qor_result::kFailed;
  }
  std::vector<uint32_t> sub;
  for (size_t i = 3; i < parts.size(); ++i) {
    uint64_t v = 0;
    // Each sub-authority must fit 32 bits, which makes the cast below lossless; 4294967296 is
    // refused.
    if (!parseDecimal(parts[i], 0xFFFFFFFFull, &v)) {
      setErrorMessage("invalid sid");
      return qor_result::kFailed;
    }
    sub.push_back(static_cast<uint32_t>(v));
  }
  if (isEmptySID(authority, sub)) {
    setErrorMessage("invalid sid");
    return qor_result::kFailed;
  }
  *out = QORSID(authority, std::move(sub));
  return qor_result::kOk;
}

QORSID QORSID::createWellKnownSID(int kind) {
  for (const WellKnownSID& entry : wellKnownTable()) {
    if (entry.kind == kind) return QORSID(entry.authority, entry.sub);
  }
  // An unknown kind gives a default-constructed SID and sets no error message.
  return QORSID();
}

// An unknown kind matches nothing, not even the SID that createWellKnownSID returns for it.
bool QORSID::isWellKnownSID(int kind) const {
  for (const WellKnownSID& entry : wellKnownTable()) {
    if (entry.kind == kind) return authority_ == entry.authority && sub_ == entry.sub;
  }
  return false;
}

// Orders by authority, then by sub-authorities from the left, a shorter list before its
// extensions: S-1-5-32 comes before S-1-5-32-545. The order is numeric, not that of the text.
bool QORSID::operator<(const QORSID& o) const {
  if (authority_ != o.authority_) return authority_ < o.authority_;
  return sub_ < o.sub_;
}

int QORSID::Writer::write(QORMessageIterator& it, uint32_t tag, const QORSID& value) {
  // Checked before addChild, so a refused SID leaves no empty child in the message.
  if (!value.isValid()) {
    setErrorMessage("invalid sid");
    return qor_result::kFailed;
  }
  it.addChild(tag);
  it.setValue(kSidType, value.toString());
  it.up();
  return qor_result::kOk;
}

int QORSID::Reader::read(const QORMessageIterator& it, QORSID* out) {
  if (out == nullptr) return invalidArgument();
  std::string type;
  // The type name must match before the text is parsed, so a plain string that looks like a SID is
  // refused.
  if (it.typeName(&type) != 0 || type != kSidType) {
    setErrorMessage("Element %u is not a SID", it.tag());
    return qor_result::kFailed;
  }
  return fromString(std::string(it.valueText()), out);
}
