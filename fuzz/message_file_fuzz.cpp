// Message files: any bytes either load into a tree that saves and reloads to the same XML, or
// are refused with an error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/messages/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<QORMessage> message;
  if (QORMessage::loadFromXml(std::string(reinterpret_cast<const char*>(data), size), &message) != 0) {
    return 0;
  }
  const std::string xml = message->toXml();
  std::unique_ptr<QORMessage> again;
  if (QORMessage::loadFromXml(xml, &again) != 0 || again->toXml() != xml) abort();
  return 0;
}
