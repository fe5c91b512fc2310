#include "service/inline_requests.h"

#include "framework/security/realm.h"
#include "host/listing_printer.h"
#include "service/cache/cached_request.h"
#include "service/system_account_sources.h"

namespace {

// One principal's answer; a listing of all, or of a --match, may be as long as the directory.
bool isOneLookup(const Options& o) {
  switch (o.command) {
    case Command::kSid:
    case Command::kName:
    case Command::kToken:
      return true;
    case Command::kUsers:
    case Command::kGroups:
      return !o.name.empty() && !o.match;
    default:
      return false;
  }
}

// The system realm alone answers it; name and token search every realm.
bool systemRealmOnly(const Options& o) {
  if (o.command == Command::kName && !o.realmGiven) return false;
  if (o.command == Command::kToken) return false;
  return o.realmId == QORRealm::systemRealmID;
}

bool localAccounts(const RequestServices& services) {
  return services.accounts != nullptr && services.accounts->localFiles();
}

// Whether a worker would answer the request whole: a listing without the cache streams, and a
// streamed reply is not the same bytes.
bool answeredWhole(const Options& o, const RequestServices& services) {
  return !isListing(o) || (services.cache != nullptr && !o.name.empty());
}

}  // namespace

bool mayAnswerAnyWithoutBlocking(const RequestServices& services) {
  if (services.accounts == nullptr) return false;
  if (localAccounts(services)) return true;
  return services.cache != nullptr &&
         !noDirectoryRealms(services.store.current(), *services.cache);
}

bool mayAnswerWithoutBlocking(const Options& o, uid_t client, const RequestServices& services) {
  if (services.accounts == nullptr || !isOneLookup(o) || !answeredWhole(o, services)) {
    return false;
  }
  if (client != 0 && !localAccounts(services)) return false;
  return localAccounts(services) || services.cache != nullptr;
}

std::optional<RequestOutcome> outcomeWithoutBlocking(const Options& o,
                                                     const ClientIdentity& client,
                                                     const RequestServices& services,
                                                     const std::function<RequestOutcome()>& engine) {
  const SnapshotPtr snapshot = services.store.current();
  if (localAccounts(services)) {
    // Through the cache these are the engine's alone (no directory realm is asked), with a
    // cache as without one.
    if (systemRealmOnly(o)) return engine();
    if (services.cache == nullptr) return std::nullopt;  // which realms there are is unknown here
    if (noDirectoryRealms(snapshot, *services.cache)) return engine();
  }
  if (services.cache == nullptr) return std::nullopt;
  return liveAnswer(o, client, snapshot, *services.cache, services.directory);
}
