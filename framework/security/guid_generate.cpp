// New GUIDs from libsodium's random source. A file of its own, so that a program that only
// reads and prints GUIDs (qorauth as the service's client) does not load libsodium.
#include "framework/security/guid.h"

#include <sodium.h>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"

int QORGUIDBase::generate() {
  // sodium_init answers 1 when already done; only -1 means no usable random source.
  if (sodium_init() < 0) {
    setErrorMessage("No cryptographic random source");
    return qor_result::kFailed;
  }
  Bytes fresh{};
  do {
    randombytes_buf(fresh.data(), fresh.size());
    // Mark it as a random (version 4, RFC 4122 variant) id, so tools that read the text form
    // know it carries no time or host.
    fresh[6] = static_cast<uint8_t>((fresh[6] & 0x0F) | 0x40);
    fresh[8] = static_cast<uint8_t>((fresh[8] & 0x3F) | 0x80);
  } while (!QORGUIDBase(fresh).isValid());
  bytes_ = fresh;
  return qor_result::kOk;
}
