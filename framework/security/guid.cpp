// GUID values, their text form and their message codec.
#include "framework/security/guid.h"

#include <cstring>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message.h"

namespace {

constexpr char kGuidType[] = "guid";
constexpr size_t kTextLength = 36;
constexpr char kHexDigits[] = "0123456789abcdef";

// Text indexes of the dashes in 8-4-4-4-12: 8, then 8 + 1 + 4 = 13, then 18 and 23.
bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The failure value has to stay negative: fromString tells it from the digits 0 to 15 by its sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return qor_result::kFailed;
}

// The first byte ends up highest: six zero bytes followed by 01 02 give 0x0102, which is 258.
uint64_t readBigEndian(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The constexpr constructor makes this constant-initialised, so it is ready before any dynamic
// initialiser runs.
const QOREID QOREID::EID_INVALID;

QORGUIDBase QORGUIDBase::fromBytes(const uint8_t* data) {
  Bytes bytes{};
  // A null pointer gives the all-zero id, which isValid rejects.
  if (data != nullptr) std::memcpy(bytes.data(), data, bytes.size());
  return QORGUIDBase(bytes);
}

bool QORGUIDBase::isValid() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return true;
  }
  return false;
}

void QORGUIDBase::formatText(char (&out)[kTextSize]) const {
  static_assert(kTextSize == kTextLength, "one text length");
  size_t at = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Here i counts bytes, not text positions: the dashes follow 8, 12, 16 and 20 digits, so they
    // come before bytes 4, 6, 8 and 10. With 32 digits the buffer is exactly full, and no
    // terminating null is written.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHexDigits[bytes_[i] >> 4];
    out[at++] = kHexDigits[bytes_[i] & 0x0F];
  }
}

std::string QORGUIDBase::toString() const {
  char text[kTextSize];
  formatText(text);
  return std::string(text, kTextSize);
}

int QORGUIDBase::fromString(std::string_view text, QORGUIDBase* out) {
  if (out == nullptr || text.size() != kTextLength) return qor_result::kFailed;
  Bytes bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return qor_result::kFailed;
      continue;
    }
    const int v = hexValue(text[i]);
    if (v < 0) return qor_result::kFailed;
    // Two digits share a byte, the high one first: for "a7" the byte becomes 0x0a, then 0x0a << 4
    // | 7 = 0xa7. The length and dash checks leave exactly 32 digits, so nibble / 2 stays below
    // 16.
    bytes[nibble / 2] = static_cast<uint8_t>((bytes[nibble / 2] << 4) | v);
    ++nibble;
  }
  out->bytes_ = bytes;
  return qor_result::kOk;
}

uint64_t QORGUIDBase::high() const { return readBigEndian(bytes_.data()); }
uint64_t QORGUIDBase::low() const { return readBigEndian(bytes_.data() + 8); }

int QORGUID::Reader::read(const QORMessageIterator& it, QORGUID* out) {
  if (out == nullptr) return invalidArgument();
  std::string type;
  if (it.typeName(&type) != 0 || type != kGuidType) {
    setErrorMessage("Element %u is not a GUID", it.tag());
    return qor_result::kFailed;
  }
  QORGUIDBase parsed;
  if (QORGUIDBase::fromString(it.valueText(), &parsed) != 0) {
    setErrorMessage("Element %u holds a malformed GUID", it.tag());
    return qor_result::kFailed;
  }
  *out = parsed;
  return qor_result::kOk;
}

int QORGUID::Writer::write(QORMessageIterator& it, uint32_t tag, const QORGUID& value) {
  it.addChild(tag);
  // Every name in an answer carries its realm's id: no string on the way.
  char text[kTextSize];
  value.formatText(text);
  it.setValue(kGuidType, std::string_view(text, kTextSize));
  it.up();
  return qor_result::kOk;
}
