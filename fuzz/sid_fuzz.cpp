// SIDs: text and bytes from outside either decode into a SID whose forms round-trip, or are
// refused with the SID unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/security/local_sid.h"
#include "framework/security/sid.h"

namespace {

void checkSid(const QORSID& sid) {
  const std::string bytes = sid.toBinary();
  QORSID fromBytes;
  if (fromBytes.fromBinary(bytes.data(), bytes.size()) != 0 || !(fromBytes == sid)) abort();
  QORSID fromText;
  if (QORSID::fromString(sid.toString(), &fromText) != 0 || !(fromText == sid)) abort();
  QORLocalSID local(sid);  // any SID may be asked for its environment
  (void)local.getEID();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QORSID sid;
  if (size > 0 && sid.fromBinary(data, size) == 0) checkSid(sid);  // 0 would mean "trust the header"
  QORSID own;
  // Length 0 trusts the header, so the bytes must hold what the header claims.
  if (size >= 2 && size >= 8 + 4 * static_cast<size_t>(data[1]) && own.fromBinary(data, 0) == 0) {
    checkSid(own);
  }
  QORSID text;
  if (QORSID::fromString(std::string(reinterpret_cast<const char*>(data), size), &text) == 0) {
    checkSid(text);
  }
  return 0;
}
