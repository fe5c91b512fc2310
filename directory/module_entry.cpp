#include "directory/module_entry.h"

#include <cstdint>

#include <boost/make_shared.hpp>

#include "directory/directory_backend.h"
#include "engine/factory_registry.h"
#include "framework/base/result_codes.h"

namespace {

// Initialisations not yet matched by a finalisation, and whether the first one registered our
// factory: a factory that someone else registered for type 1 is not ours to remove.
uint32_t initCount = 0;
bool registered = false;

}  // namespace

extern "C" {

int initQORAuthDirectory() {
  if (initCount == 0) {
    using Registry = QORAuthMBaseLocalFactory;
    Registry::FactoryPtr factory =
        boost::make_shared<Registry::AuthMBaseLocalFactoryImpl<QORAuthMDirectoryLocal>>();
    registered = Registry::getInstance().registerFactory<QORAuthMDirectoryLocal>(
                     qor_auth_type::kDirectory, factory) == 0;
  }
  ++initCount;
  return registered ? 0 : -1;
}

int finiQORAuthDirectory() {
  if (initCount > 0) --initCount;
  if (initCount == 0 && registered) {
    QORAuthMBaseLocalFactory::getInstance().unregisterFactory(qor_auth_type::kDirectory);
    registered = false;
  }
  return 0;
}

}  // extern "C"
