#include "directory/module_entry.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/make_shared.hpp>

#include "directory/directory_backend.h"
#include "directory/directory_registry.h"
#include "directory/directory_url.h"
#include "engine/factory_registry.h"
#include "framework/base/result_codes.h"

namespace {

// Initialisations not yet matched by a finalisation, and whether the first one registered our
// factory: a factory that someone else registered for type 1 is not ours to remove.
uint32_t initCount = 0;
bool registered = false;

uint32_t counted(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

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
  if (initCount == 0) DirectoryRegistry::processWide()->clear();
  return 0;
}

int probeQORAuthDirectory() {
  return static_cast<int>(std::min<size_t>(DirectoryRegistry::processWide()->probe(),
                                           std::numeric_limits<int>::max()));
}

int downQORAuthDirectory(const char* directory, int directoryNumber) {
  if (directory == nullptr) return -1;
  // Asked by every request of a cached realm: while no server is marked, the URL list is not
  // parsed (a text that does not parse answers 0 as well).
  const boost::shared_ptr<DirectoryRegistry>& registry = DirectoryRegistry::processWide();
  if (!registry->anyServerDown()) return 0;
  DirectoryLocation location;
  std::string error;
  if (parseDirectoryLocation(directory, directoryNumber, &location, &error) != 0) return 0;
  return registry->everyServerDown(location) ? 1 : 0;
}

int countQORAuthDirectory(QORDirectoryCounts* counts) {
  if (counts == nullptr || counts->size <= sizeof counts->size) return -1;
  const DirectoryRegistry::Counts now = DirectoryRegistry::processWide()->counts();
  QORDirectoryCounts all{};
  all.size = counts->size;
  all.directories = counted(now.directories);
  all.serviceIdle = counted(now.connections.serviceIdle);
  all.serviceInUse = counted(now.connections.serviceInUse);
  all.bindIdle = counted(now.connections.bindIdle);
  all.bindInUse = counted(now.connections.bindInUse);
  all.waiting = counted(now.connections.waiting);
  all.serversDown = counted(now.serversDown);
  std::memcpy(counts, &all, std::min<size_t>(counts->size, sizeof all));
  return 0;
}

}  // extern "C"
