// GUID text: accepted text prints back in the canonical form, which parses to the same id.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/security/guid.h"
#include "framework/base/string_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QORGUIDBase id;
  if (QORGUIDBase::fromString(text, &id) != 0) return 0;
  if (id.toString() != toLower(text)) abort();
  QORGUIDBase again;
  if (QORGUIDBase::fromString(id.toString(), &again) != 0 || again != id) abort();
  return 0;
}
