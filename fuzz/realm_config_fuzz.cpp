// Configuration load of the realm registry: any decoded configuration message either loads or
// is refused; the registry stays usable and always serves at least the well-known realms.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "plugin/module_entry.h"
#include "engine/factory_registry.h"
#include "framework/agent/configuration.h"
#include "framework/messages/message.h"
#include "realms/realms_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never the machine's configuration: the registry reads only what the fuzzer gives it.
  static const int initialised =
      (setConfigurationFile("/nonexistent/qor-fuzz/agent.xml"), initQORAuthEngineLocal());
  (void)initialised;
  std::unique_ptr<QORMessage> message;
  if (QORMessage::loadFromXml(std::string(reinterpret_cast<const char*>(data), size), &message) != 0) {
    return 0;
  }
  QORRealmsManager registry(QORAccessProviderPtr(), [] {
    return QORAuthMBaseLocalFactory::getInstance().getWellKnownRealms();
  });
  registry.reconfigure(std::move(message));
  QORRealmList realms;
  if (registry.getRealmList(&realms) != 0 || realms.empty()) abort();
  for (const auto& realm : realms) {
    if (!realm || registry.getRealm(realm->id) == nullptr) abort();
  }
  return 0;
}
