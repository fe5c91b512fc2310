#include "plugin/module_entry.h"

#include <cstdint>

#include <boost/make_shared.hpp>

#include "engine/factory_registry.h"
#include "system/system_backend.h"
#include "framework/base/result_codes.h"

namespace {

// Initialisations not yet matched by a finalisation. The entry points never run concurrently
// (the agent calls them around loading and unloading), so a plain counter suffices.
uint32_t initCount = 0;

}  // namespace

extern "C" {

int initQORAuthEngineLocal() {
  if (initCount == 0) {
    using Registry = QORAuthMBaseLocalFactory;
    Registry::FactoryPtr factory =
        boost::make_shared<Registry::AuthMBaseLocalFactoryImpl<QORAuthMSystemLocal>>();
    // A refusal leaves whatever was registered before in place; the call still counts.
    Registry::getInstance().registerFactory<QORAuthMSystemLocal>(qor_auth_type::kSystemAccounts,
                                                                 factory);
  }
  ++initCount;
  return qor_result::kOk;
}

int finiQORAuthEngineLocal() {
  if (initCount > 0) --initCount;
  if (initCount == 0)
    QORAuthMBaseLocalFactory::getInstance().unregisterFactory(qor_auth_type::kSystemAccounts);
  return qor_result::kOk;
}

}  // extern "C"
