/*
 * Answers the two cache commands by walking the stores of the directory realms. The client's right
 * is checked first, then the realm it named, and only then are matching records collected with
 * their age and state. A listing returns these as a message, while a flush erases them from the
 * store they came from and returns how many were collected.
 */
#include "service/cache/cache_resources.h"

#include <algorithm>
#include <vector>

#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"
#include "front/authm_local.h"
#include "host/cache_answer.h"
#include "service/cache/cache_keys.h"

namespace {

struct Listed {
  std::string realmId;
  std::string key;
  CacheKeyParts parts;
  int64_t age = 0;
  bool live = false;
  bool notFound = false;
};

RequestOutcome failed(int result, const std::string& message, int refusedRight = 0) {
  RequestOutcome outcome;
  outcome.result = result;
  outcome.reply.result = result;
  outcome.reply.message = message;
  outcome.refusedRight = refusedRight;
  return outcome;
}

// An empty name takes every entry. "ANN" matches "corp\ann" by its name alone, in any domain, and
// "corp\ann" matches by its whole subject.
bool wanted(const CacheKeyParts& parts, const std::string& name) {
  return name.empty() || lowercased(parts.subject) == lowercased(name) ||
         lowercased(parts.name) == lowercased(name);
}

// The entries of one realm's store that the request names.
void collect(RealmStore& store, const CachedRealm& realm, const std::string& name, int64_t now,
             std::vector<Listed>* out) {
  store.forEach("", [&](const std::string& key, const StoredRecord& record) {
    Listed e;
    e.realmId = realm.id.toString();
    e.key = key;
    if (!cacheKeyParts(key, &e.parts) || !wanted(e.parts, name)) return true;
    // A record stored at 1000 and seen at 990, after the clock went back, shows age 0 rather than
    // -10; the test of now below still keeps it from counting as live.
    e.age = std::max<int64_t>(0, now - record.storedAt);
    const bool login = e.parts.kind == "login";
    const bool lookup = !login && e.parts.kind != "entry";
    e.notFound = lookup && !record.bytes.empty() && record.bytes[0] == kKeptNotFound;
    // Logins count in days: 3 give 259200 seconds. Login entries share the lifetime of found
    // answers. A lifetime of 0 is never live, since the age must be below it.
    const int64_t lifetime = login ? realm.settings.offlineDays * 86400
                             : e.notFound ? realm.settings.negativeSeconds
                                          : realm.settings.positiveSeconds;
    e.live = now >= record.storedAt && e.age < lifetime;
    out->push_back(e);
    return true;
  });
}

RequestOutcome listingOutcome(const std::vector<Listed>& entries) {
  RequestOutcome outcome;
  auto answer = std::make_shared<QORMessage>();
  QORMessageIterator root(answer->root());
  for (const Listed& e : entries) {
    root.addChild(qor_cache_tag::kCacheEntry);
    root.writeString(qor_tag::kRealmId, e.realmId);
    root.writeString(qor_cache_tag::kKind, e.parts.kind);
    root.writeString(qor_cache_tag::kSubject, e.parts.subject);
    root.writeInt(qor_cache_tag::kAgeSeconds, e.age);
    // The two flags are written only when true, so a reader takes a missing one as no.
    if (e.live) root.writeInt(qor_cache_tag::kLive, 1);
    if (e.notFound) root.writeInt(qor_cache_tag::kNotFound, 1);
    root.up();
  }
  outcome.reply.answered = true;
  outcome.reply.answer = std::move(answer);
  return outcome;
}

RequestOutcome flushedOutcome(int64_t count) {
  RequestOutcome outcome;
  auto answer = std::make_shared<QORMessage>();
  QORMessageIterator root(answer->root());
  root.writeInt(qor_cache_tag::kCacheFlushed, count);
  outcome.reply.answered = true;
  outcome.reply.answer = std::move(answer);
  return outcome;
}

}  // namespace

RequestOutcome answerCacheCommand(const Options& o, const ClientIdentity& client,
                                  const SnapshotPtr& snapshot, DirectoryCache& cache) {
  const bool flush = o.command == Command::kCacheFlush;
  const int right =
      flush ? QORAuthMLocal::kRightChangePrincipals : QORAuthMLocal::kRightQueryPrincipals;
  // Checked before the realm is looked at, so a client without the right cannot learn which realm
  // ids exist. Without a snapshot only root passes.
  if (!client.isRoot() &&
      (!snapshot || grantedRights(*snapshot->rightsView, client, nullptr).count(right) == 0)) {
    return failed(qor_result::kAccessDenied, std::string(), right);
  }
  const boost::shared_ptr<const CachedRealms> realms = cache.realms(snapshot);
  const std::string only = o.realmGiven ? o.realmId.toString() : std::string();
  if (!only.empty() && realms->count(only) == 0) {
    return failed(qor_result::kRealmNotFound, "Realm id: " + only + " is not a directory realm");
  }
  std::vector<Listed> entries;
  const int64_t now = cache.now();
  for (const auto& entry : *realms) {
    if (!only.empty() && entry.first != only) continue;
    const boost::shared_ptr<RealmStore> store = cache.existingStore(entry.second.id);
    if (store) collect(*store, entry.second, o.name, now, &entries);
    if (!flush || !store) continue;
    for (const Listed& e : entries) {
      // The list runs on over all realms, so entries of earlier ones are passed over here. Expired
      // records are erased as well.
      if (e.realmId == entry.first) store->erase(e.key);
    }
  }
  return flush ? flushedOutcome(static_cast<int64_t>(entries.size())) : listingOutcome(entries);
}
