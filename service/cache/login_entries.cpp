/*
 * Turns a finished login into a stored record and later turns the record back into an offer for
 * the next login of that name. keepLoginEntries() writes records after a login from the back ends'
 * reports; knownLogins() reads them before one, through liveEntry(), which checks the age, and
 * readEntry(), which checks the content. entryRecord() and readEntry() must agree on the byte
 * layout.
 */
#include "service/cache/login_entries.h"

#include <optional>

#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "service/cache/cache_keys.h"
#include "service/cache/kept_outcome.h"

namespace {

// The record: the DN's length (4 bytes, little-endian), the DN, the login's outcome.
std::string entryRecord(const std::string& dn, const RequestOutcome& login) {
  std::string bytes;
  const uint32_t size = static_cast<uint32_t>(dn.size());
  // Lowest byte first: a DN of 300 bytes (0x012c) gives 2c 01 00 00.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  bytes += dn;
  bytes += encodeOutcome(login);
  return bytes;
}

// The token of a login's outcome: an answered success with a token of a valid user SID.
std::optional<QORToken> tokenOf(const std::string& bytes) {
  const std::optional<RequestOutcome> login = decodedOutcome(bytes);
  if (!login || login->result != qor_result::kOk || !login->reply.answered ||
      !login->reply.answer) {
    return std::nullopt;
  }
  std::unique_ptr<QORMessageIterator> at = login->reply.answer->createIterator();
  QORToken token;
  if (at->enterChild(qor_tag::kTokenAnswer) != 0 || QORToken::Reader::read(*at, &token) != 0) {
    return std::nullopt;
  }
  return token;
}

std::optional<QORKnownLogin> readEntry(const CachedRealm& realm, const std::string& name,
                                       const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // higher bits.
    size |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  // Subtracting from the size, already known to be at least 4, cannot wrap. With 10 bytes in all,
  // a stated length of 7 is refused because only 6 follow the prefix.
  if (size == 0 || bytes.size() - 4 < size) return std::nullopt;
  std::optional<QORToken> token = tokenOf(bytes.substr(4 + size));
  // keepLoginEntries() stores the same outcome for each realm that reported a bound DN, so a token
  // of a different realm is turned down here.
  if (!token || !(token->name.realmId == realm.id)) return std::nullopt;
  QORKnownLogin known;
  known.realmId = realm.id;
  known.name = lowercased(name);
  known.dn = bytes.substr(4, size);
  known.token = std::move(*token);
  return known;
}

std::optional<QORKnownLogin> liveEntry(DirectoryCache& cache, const CachedRealm& realm,
                                       const std::string& name) {
  if (realm.settings.positiveSeconds <= 0) return std::nullopt;
  const boost::shared_ptr<RealmStore> store = cache.existingStore(realm.id);
  if (!store) return std::nullopt;
  const std::string key = loginEntryKey(name);
  const std::optional<StoredRecord> record = store->get(key);
  if (!record) return std::nullopt;
  const int64_t age = cache.now() - record->storedAt;
  // With a lifetime of 300 seconds, a record stored at 1000 is live up to 1299 and not at 1300. A
  // negative age means the clock went back, and its real age is unknown.
  if (age < 0 || age >= realm.settings.positiveSeconds) return std::nullopt;
  std::optional<QORKnownLogin> known = readEntry(realm, name, record->bytes);
  // An unreadable record is erased so that later logins do not decode it again; one merely past
  // its lifetime stays until it is overwritten or erased.
  if (!known) store->erase(key);
  return known;
}

const CachedRealm* realmOf(const CachedRealms& realms, const QORGUID& id) {
  const auto found = realms.find(id.toString());
  return found == realms.end() ? nullptr : &found->second;
}

}  // namespace

std::vector<QORKnownLogin> knownLogins(DirectoryCache& cache, const CachedRealms& realms,
                                       const Options& o) {
  std::vector<QORKnownLogin> offers;
  for (const auto& entry : realms) {
    // A login in any realm collects an offer from each realm with a live entry; a named realm
    // leaves at most one.
    if (o.realmId != QORRealm::autoRealmID && !(entry.second.id == o.realmId)) continue;
    if (std::optional<QORKnownLogin> known = liveEntry(cache, entry.second, o.name)) {
      offers.push_back(std::move(*known));
    }
  }
  return offers;
}

void keepLoginEntries(DirectoryCache& cache, const CachedRealms& realms, const Options& o,
                      const std::vector<QORKnownLoginReport>& reports,
                      const RequestOutcome& outcome) {
  const bool succeeded = outcome.usageError.empty() && outcome.result == qor_result::kOk;
  for (const QORKnownLoginReport& report : reports) {
    const CachedRealm* realm = realmOf(realms, report.realmId);
    if (realm == nullptr) continue;
    // Done whether or not the login succeeded, and before the write below, so an entry found anew
    // in the same login can take the stale one's place. existingStore() avoids making a store just
    // to erase from it.
    if (report.stale) {
      if (const boost::shared_ptr<RealmStore> store = cache.existingStore(realm->id)) {
        store->erase(loginEntryKey(o.name));
      }
    }
    // A record needs a successful login, a DN to bind as and a positive lifetime; checking these
    // first also keeps store() from making a store for nothing.
    if (!succeeded || report.boundDn.empty() || realm->settings.positiveSeconds <= 0) continue;
    const boost::shared_ptr<RealmStore> store = cache.store(realm->id);
    if (!store) continue;
    StoredRecord record;
    record.storedAt = cache.now();
    record.bytes = entryRecord(report.boundDn, outcome);
    store->put(loginEntryKey(o.name), record);
  }
}
