#include "service/cache/offline_logins.h"

#include <sodium.h>

#include <optional>

#include "framework/base/result_codes.h"
#include "framework/security/realm.h"
#include "service/cache/cache_keys.h"
#include "service/cache/kept_outcome.h"
#include "service/cache/login_verifier.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// A kept login of the same password and token is stamped anew only when its stamp is older than
// this: the offline days then end up to a minute early, and a run of logins writes the store
// once a minute instead of once each.
constexpr int64_t kRenewSeconds = 60;

using Store = boost::shared_ptr<RealmStore>;

// The record of an offline login: the verifier, then the login's token outcome.
std::string loginRecord(const std::string& verifier, const RequestOutcome& token) {
  std::string bytes;
  const uint32_t size = static_cast<uint32_t>(verifier.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  bytes += verifier;
  bytes += encodeOutcome(token);
  return bytes;
}

bool readLogin(const std::string& bytes, std::string* verifier, std::string* token) {
  if (bytes.size() < 4) return false;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    size |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  if (bytes.size() - 4 < size) return false;
  *verifier = bytes.substr(4, size);
  *token = bytes.substr(4 + size);
  return true;
}

struct Login {
  std::string verifier;
  std::string token;
  int64_t lastOnline = 0;
};

std::optional<Login> keptLogin(RealmStore& store, const std::string& name) {
  const std::optional<StoredRecord> record = store.get(loginKey(name));
  Login login;
  if (!record || !readLogin(record->bytes, &login.verifier, &login.token)) return std::nullopt;
  login.lastOnline = record->storedAt;
  return login;
}

// The kept token of a login: an answered success, else none.
std::optional<RequestOutcome> soundToken(const std::string& bytes) {
  std::optional<RequestOutcome> token = decodedOutcome(bytes);
  if (!token || token->result != qor_result::kOk || !token->reply.answered ||
      !token->reply.answer) {
    return std::nullopt;
  }
  return token;
}

// The fingerprints' name of a login.
std::string fingerprintId(const CachedRealm& realm, const std::string& name) {
  return realm.id.toString() + "\n" + loginKey(name);
}

void wipe(std::string* text) {
  if (!text->empty()) sodium_memzero(&(*text)[0], text->size());
  text->clear();
}

}  // namespace

// After a successful online login: its verifier and token, for later offline logins. A kept
// verifier known to hold this password is renewed as it is.
void keepLogin(DirectoryCache& cache, const CachedRealm& realm, const std::string& name,
               const std::string& password, const RequestOutcome& token) {
  const std::string print = fingerprintId(realm, name);
  if (realm.settings.offlineDays <= 0) {
    // Offline logins are off for the realm: no verifier is kept, not even an older one.
    if (const Store store = cache.existingStore(realm.id)) store->erase(loginKey(name));
    cache.fingerprints().forget(print);
    return;
  }
  const Store store = cache.store(realm.id);
  if (!store) return;
  std::optional<Login> kept;
  if (cache.fingerprints().holds(print, password).value_or(false)) kept = keptLogin(*store, name);
  const std::string tokenBytes = encodeOutcome(token);
  const int64_t sinceKept = kept ? cache.now() - kept->lastOnline : -1;
  if (kept && sinceKept >= 0 && sinceKept < kRenewSeconds && kept->token == tokenBytes) {
    wipe(&kept->verifier);
    return;
  }
  std::string verifier = kept ? kept->verifier : makeVerifier(password);
  if (verifier.empty()) return;
  StoredRecord record;
  record.storedAt = cache.now();
  record.bytes = loginRecord(verifier, token);
  if (store->put(loginKey(name), record)) {
    cache.fingerprints().remember(print, password);
  } else {
    cache.fingerprints().forget(print);
  }
  wipe(&verifier);
  if (kept) wipe(&kept->verifier);
  wipe(&record.bytes);
}

// The directory refused the password: a verifier of that very password is out of date. An
// account the directory no longer has loses its offline login whatever the password.
void dropRefusedLogin(DirectoryCache& cache, const CachedRealms& realms, const Options& o,
                      const std::string& password, bool accountGone) {
  for (const auto& entry : realms) {
    if (o.realmId != QORRealm::autoRealmID && !(entry.second.id == o.realmId)) continue;
    const Store store = cache.existingStore(entry.second.id);
    if (!store) continue;
    std::optional<Login> login = keptLogin(*store, o.name);
    if (!login) continue;
    const std::string print = fingerprintId(entry.second, o.name);
    const std::optional<bool> known = cache.fingerprints().holds(print, password);
    const bool kept =
        accountGone || (known ? *known : verifierMatches(login->verifier, password));
    if (kept) {
      store->erase(loginKey(o.name));
      cache.fingerprints().forget(print);
    }
    wipe(&login->verifier);
  }
}

RequestOutcome offlineLogin(DirectoryCache& cache, const CachedRealm& realm, const Options& o,
                            const std::string& password, RequestOutcome fresh) {
  const Store store = cache.existingStore(realm.id);
  if (!store || realm.settings.offlineDays <= 0) return fresh;
  std::optional<Login> login = keptLogin(*store, o.name);
  if (!login) return fresh;
  const int64_t age = cache.now() - login->lastOnline;
  const bool inTime = age >= 0 && age <= realm.settings.offlineDays * kSecondsPerDay;
  const bool matches = inTime && verifierMatches(login->verifier, password);
  wipe(&login->verifier);
  if (!inTime) {
    fresh.reply.message += " (the last online login is older than the " +
                           std::to_string(realm.settings.offlineDays) +
                           " days that offline logins are allowed for)";
    return fresh;
  }
  if (!matches) {
    RequestOutcome refused;
    refused.result = qor_result::kAuthFailed;
    refused.reply.result = refused.result;
    refused.reply.message = "Directory realm '" + realm.name +
                            "' cannot be reached, and the password is not the one of the "
                            "user's last online login";
    return refused;
  }
  std::optional<RequestOutcome> token = soundToken(login->token);
  if (!token) return fresh;
  RequestOutcome answer = offlineAnswer(std::move(*token), age);
  answer.cache.offlineLogin = true;
  return answer;
}

void loginsAfterChange(DirectoryCache& cache, const CachedRealm& realm, RealmStore& store,
                       const Options& o, const SecretText& password,
                       const RequestOutcome& outcome) {
  if (o.command == Command::kUserDel) {
    for (const QORAuthName& name : o.names) {
      store.erase(loginKey(name.name.get()));
      cache.fingerprints().forget(fingerprintId(realm, name.name.get()));
    }
  }
  if (o.command != Command::kUserEdit) return;
  std::optional<Login> login = keptLogin(store, o.name);
  if (!login) return;
  const std::string print = fingerprintId(realm, o.name);
  cache.fingerprints().forget(print);
  wipe(&login->verifier);
  const bool renamed = o.newName.isPresent() && lowercased(o.newName.get()) != lowercased(o.name);
  if (renamed || (o.passwordStdin && outcome.result != qor_result::kOk)) {
    store.erase(loginKey(o.name));
    return;
  }
  if (!o.passwordStdin) return;
  const std::optional<RequestOutcome> token = soundToken(login->token);
  std::string verifier = token ? makeVerifier(password.get()) : std::string();
  if (verifier.empty()) {
    store.erase(loginKey(o.name));
    return;
  }
  StoredRecord record;
  record.storedAt = login->lastOnline;
  record.bytes = loginRecord(verifier, *token);
  if (store.put(loginKey(o.name), record)) cache.fingerprints().remember(print, password.get());
  wipe(&verifier);
}
