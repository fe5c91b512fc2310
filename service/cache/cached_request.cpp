#include "service/cache/cached_request.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "front/authm_local.h"
#include "host/outcome_wire.h"
#include "host/reply_layout.h"
#include "service/cache/cache_keys.h"
#include "service/cache/cache_resources.h"
#include "service/cache/kept_outcome.h"
#include "service/cache/login_entries.h"
#include "service/cache/offline_logins.h"

namespace {


using Store = boost::shared_ptr<RealmStore>;

// What the directory back end says when no server of the realm could be reached or none
// answered in time (directory/directory_backend.cpp, fail()): the name of the realm, or none
// for an answer of the directory itself.
std::optional<std::string> unreachableRealmName(const RequestOutcome& outcome) {
  if (outcome.result != qor_result::kNotImplemented) return std::nullopt;
  const std::string& text = outcome.reply.message;
  const std::string prefix = "Directory realm '";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const bool unreachable = text.find("' cannot reach its directory: ") != std::string::npos ||
                           text.find("': the directory did not answer in time: ") !=
                               std::string::npos;
  if (!unreachable) return std::nullopt;
  const size_t end = text.find('\'', prefix.size());
  return text.substr(prefix.size(), end - prefix.size());
}

const CachedRealm* realmById(const CachedRealms& realms, const std::string& id) {
  auto found = realms.find(id);
  return found == realms.end() ? nullptr : &found->second;
}

const CachedRealm* realmByName(const CachedRealms& realms, const std::string& name) {
  for (const auto& entry : realms) {
    if (entry.second.name == name) return &entry.second;
  }
  return nullptr;
}

const CachedRealm* unreachableRealm(const CachedRealms& realms, const RequestOutcome& outcome) {
  const std::optional<std::string> name = unreachableRealmName(outcome);
  return name ? realmByName(realms, *name) : nullptr;
}

bool mayHave(const ClientIdentity& client, const SnapshotPtr& snapshot, int right) {
  if (client.isRoot()) return true;
  if (right == 0 || !snapshot) return false;
  return grantedRights(*snapshot->rightsView, client, nullptr).count(right) != 0;
}

int rightOf(Command command) {
  switch (command) {
    case Command::kToken:
      return 0;  // the agent's alone: root
    case Command::kAuthenticate:
      return QORAuthMLocal::kRightAuthenticate;
    default:
      return QORAuthMLocal::kRightQueryPrincipals;
  }
}

// A store that is full (its map holds at most a few hundred thousand answers) first gives up
// its kept "not found" answers, which anyone who may look names up can make by the thousand
// and which are worth least offline.
void makeRoom(RealmStore& store) {
  std::vector<std::string> negative;
  store.forEach("", [&](const std::string& key, const StoredRecord& record) {
    const bool lookup = key.compare(0, 2, "l:") != 0 && key.compare(0, 2, "e:") != 0;
    if (lookup && !record.bytes.empty() && record.bytes[0] == kKeptNotFound) {
      negative.push_back(key);
    }
    return true;
  });
  for (const std::string& key : negative) store.erase(key);
}

void keep(RealmStore& store, const std::string& key, char kind, const RequestOutcome& outcome,
          int64_t now) {
  StoredRecord record;
  record.storedAt = now;
  record.bytes.push_back(kind);
  record.bytes += encodeOutcome(outcome);
  if (store.put(key, record)) return;
  makeRoom(store);
  store.put(key, record);
}

// The realm id a successful answer names (token, name lookup): empty when it names none.
std::string answeredRealm(const RequestOutcome& outcome) {
  if (!outcome.reply.answered || !outcome.reply.answer) return std::string();
  const QORMessageNode& root = outcome.reply.answer->root();
  const QORMessageNode* name = root.child(qor_tag::kAuthNameAnswer);
  if (const QORMessageNode* token = root.child(qor_tag::kTokenAnswer)) {
    name = token->child(qor_tag::kTokenName);
  }
  return name == nullptr ? std::string() : std::string(nameParts(*name).realmId);
}

struct Lookup {
  const Options& options;
  const CachedRealms& realms;
  DirectoryCache& cache;
  const DirectoryRegistryLink& directory;
  const EngineRun& runEngine;
  bool mayUseCache;
};

// Every server of the realm is marked down, and the probe tries them at each of its periods:
// the directory's answer would be its failure, after the back end read the realm's stored
// password and key and had a connection refused, or, for a frozen server, after a timeout.
// Only a client that the cache may answer goes without the engine (which refuses the rest).
bool knownUnreachable(const Lookup& l, const CachedRealm& realm) {
  return l.mayUseCache && l.directory.everyServerDown(realm.directory, realm.directoryNumber);
}

// The failure the back end gives when it cannot reach the realm (unreachableRealmName).
RequestOutcome unreachableOutcome(const CachedRealm& realm) {
  RequestOutcome outcome;
  outcome.result = qor_result::kNotImplemented;
  outcome.reply.result = outcome.result;
  outcome.reply.message = "Directory realm '" + realm.name +
                          "' cannot reach its directory: every server of it is marked down, "
                          "and the service tries them again every few seconds";
  return outcome;
}

// A live entry of `key` in `store`, answered as it was kept. An unreadable one goes unless
// `peekOnly` (the I/O thread writes nothing; the worker that then asks will drop it).
std::optional<RequestOutcome> liveEntry(const Lookup& l, RealmStore& store,
                                        const CachedRealm& realm, const std::string& key,
                                        bool peekOnly = false) {
  // A realm whose lifetimes are both none keeps its answers for offline use alone: no record
  // of it is ever live, so its store is not read for one.
  if (realm.settings.positiveSeconds <= 0 && realm.settings.negativeSeconds <= 0) {
    return std::nullopt;
  }
  const std::optional<StoredRecord> record = store.get(key);
  if (!record || record->bytes.empty()) return std::nullopt;
  const int64_t lifetime =
      record->bytes[0] == kKeptFound ? realm.settings.positiveSeconds
                                     : realm.settings.negativeSeconds;
  const int64_t age = l.cache.now() - record->storedAt;
  if (age < 0 || age >= lifetime) return std::nullopt;
  std::optional<RequestOutcome> outcome = decodedOutcome(record->bytes.substr(1));
  if (!outcome && !peekOnly) store.erase(key);
  return outcome;
}

// The kept answer of `key`, however old, noted as offline; else `unreachable`.
RequestOutcome keptOrFailure(const Lookup& l, RealmStore& store, const std::string& key,
                             RequestOutcome unreachable) {
  const std::optional<StoredRecord> record = store.get(key);
  if (!record || record->bytes.empty()) return unreachable;
  std::optional<RequestOutcome> kept = decodedOutcome(record->bytes.substr(1));
  if (!kept) return unreachable;
  return offlineAnswer(std::move(*kept), l.cache.now() - record->storedAt);
}

// Keeps the directory's answer, or answers the kept one when the directory cannot be reached.
RequestOutcome afterEngine(const Lookup& l, const CachedRealm& realm, const std::string& key,
                           RequestOutcome fresh) {
  const Store store = l.cache.store(realm.id);
  if (!store) return fresh;
  if (fresh.usageError.empty() && fresh.result == qor_result::kOk) {
    keep(*store, key, kKeptFound, fresh, l.cache.now());
  } else if (fresh.usageError.empty() && fresh.result == qor_result::kNotFound) {
    keep(*store, key, kKeptNotFound, fresh, l.cache.now());
  } else if (l.mayUseCache && unreachableRealm(l.realms, fresh) == &realm) {
    return keptOrFailure(l, *store, key, std::move(fresh));
  }
  return fresh;
}

// A lookup in one known realm.
RequestOutcome lookupInRealm(const Lookup& l, const CachedRealm& realm) {
  const std::string key = lookupKey(l.options);
  if (l.mayUseCache) {
    if (const Store store = l.cache.store(realm.id)) {
      if (std::optional<RequestOutcome> live = liveEntry(l, *store, realm, key)) return *live;
    }
  }
  if (knownUnreachable(l, realm)) {
    const Store store = l.cache.existingStore(realm.id);
    return store ? keptOrFailure(l, *store, key, unreachableOutcome(realm))
                 : unreachableOutcome(realm);
  }
  return afterEngine(l, realm, key, l.runEngine());
}

// A lookup by SID over every realm (name without --realm, token): any realm's live entry, else
// the directory's answer kept in the realm it names.
RequestOutcome lookupBySid(const Lookup& l) {
  const std::string key = lookupKey(l.options);
  if (l.mayUseCache) {
    for (const auto& entry : l.realms) {
      const Store store = l.cache.existingStore(entry.second.id);
      if (!store) continue;
      if (std::optional<RequestOutcome> live = liveEntry(l, *store, entry.second, key)) {
        return *live;
      }
    }
  }
  RequestOutcome fresh = l.runEngine();
  const CachedRealm* realm = fresh.result == qor_result::kOk
                                 ? realmById(l.realms, answeredRealm(fresh))
                                 : unreachableRealm(l.realms, fresh);
  // "Not found" over every realm is no realm's to keep.
  return realm == nullptr ? fresh : afterEngine(l, *realm, key, std::move(fresh));
}

// Copies `node` with its children below `at`.
void copyInto(QORMessageIterator& at, const QORMessageNode& node) {
  at.addChild(node.tag());
  if (!node.type().empty() || !node.value().empty()) at.setValue(node.type(), node.value());
  for (const QORMessageNode* c = node.firstChild(); c != nullptr; c = c->nextSibling()) {
    copyInto(at, *c);
  }
  at.up();
}

// What the cache holds of the realm's users or groups (default attributes), as one listing.
RequestOutcome offlineListing(const Lookup& l, const CachedRealm& realm, RequestOutcome fresh) {
  const Store store = l.cache.store(realm.id);
  if (!store) return fresh;
  const bool users = l.options.command == Command::kUsers;
  const uint32_t tag = users ? qor_tag::kUserAnswer : qor_tag::kGroupAnswer;
  auto answer = std::make_shared<QORMessage>();
  QORMessageIterator root(answer->root());
  int64_t oldest = l.cache.now();
  store->forEach(users ? "u:\\" : "g:\\", [&](const std::string&, const StoredRecord& record) {
    if (record.bytes.empty() || record.bytes[0] != kKeptFound) return true;
    const std::optional<RequestOutcome> kept = decodedOutcome(record.bytes.substr(1));
    if (!kept || !kept->reply.answer) return true;
    for (const QORMessageNode* c = kept->reply.answer->root().firstChild(); c != nullptr;
         c = c->nextSibling()) {
      if (c->tag() == tag) copyInto(root, *c);
    }
    oldest = std::min(oldest, record.storedAt);
    return true;
  });
  RequestOutcome outcome;
  outcome.reply.answered = true;
  outcome.reply.answer = std::move(answer);
  outcome = offlineAnswer(std::move(outcome), l.cache.now() - oldest);
  outcome.cache.incomplete = true;
  return outcome;
}

RequestOutcome listing(const Lookup& l, const CachedRealm& realm) {
  if (knownUnreachable(l, realm)) {
    if (l.options.match) return unreachableOutcome(realm);
    return offlineListing(l, realm, unreachableOutcome(realm));
  }
  RequestOutcome fresh = l.runEngine();
  if (l.options.match || !l.mayUseCache || unreachableRealm(l.realms, fresh) != &realm) {
    return fresh;
  }
  return offlineListing(l, realm, std::move(fresh));
}

// A login whose entry a live record knows asks the directory only for the bind
// (login_entries.h); the rest is as for any login. A login in a named realm that is known to
// be unreachable goes offline at once; one in any realm asks the engine, which tries them all.
RequestOutcome authenticate(const Lookup& l, const CachedRealm* named,
                            const ClientIdentity& client, const SnapshotPtr& snapshot,
                            const std::string& password) {
  if (named != nullptr && knownUnreachable(l, *named)) {
    return offlineLogin(l.cache, *named, l.options, password, unreachableOutcome(*named));
  }
  RequestOutcome fresh;
  {
    QORKnownLoginScope known(l.mayUseCache ? knownLogins(l.cache, l.realms, l.options)
                                           : std::vector<QORKnownLogin>());
    fresh = l.runEngine();
    keepLoginEntries(l.cache, l.realms, l.options, known.reports(), fresh);
  }
  if (!fresh.usageError.empty()) return fresh;
  if (fresh.result == qor_result::kOk) {
    if (const CachedRealm* realm = realmById(l.realms, answeredRealm(fresh))) {
      keepLogin(l.cache, *realm, l.options.name, password, fresh);
    }
    return fresh;
  }
  if (fresh.result == qor_result::kAuthFailed || fresh.result == qor_result::kNotFound) {
    dropRefusedLogin(l.cache, l.realms, l.options, password,
                     fresh.result == qor_result::kNotFound);
    return fresh;
  }
  const CachedRealm* realm = unreachableRealm(l.realms, fresh);
  if (realm == nullptr || !mayHave(client, snapshot, QORAuthMLocal::kRightAuthenticate)) {
    return fresh;
  }
  if (l.options.realmId != QORRealm::autoRealmID && !(realm->id == l.options.realmId)) {
    return fresh;
  }
  return offlineLogin(l.cache, *realm, l.options, password, std::move(fresh));
}

bool changesPrincipals(Command command) {
  switch (command) {
    case Command::kUserAdd:
    case Command::kUserEdit:
    case Command::kUserDel:
    case Command::kGroupAdd:
    case Command::kGroupEdit:
    case Command::kGroupDel:
    case Command::kGroupAddMember:
    case Command::kGroupDelMember:
      return true;
    default:
      return false;
  }
}

// A change may have been made whatever its result said (an uncertain one, a refusal after a
// part of it): the realm's lookups go in any case, and its logins as the change says.
void afterChange(DirectoryCache& cache, const CachedRealm& realm, const Options& o,
                 const SecretText& password, const RequestOutcome& outcome) {
  const Store store = cache.existingStore(realm.id);
  if (!store) return;
  for (const char* prefix : {"s:", "n:", "t:", "u:", "g:", "e:"}) store->eraseWithPrefix(prefix);
  loginsAfterChange(cache, realm, *store, o, password, outcome);
}

// The live entry of a lookup in one realm, from a store already there.
std::optional<RequestOutcome> peekInRealm(const Lookup& l, const CachedRealm* realm) {
  if (realm == nullptr) return std::nullopt;
  const Store store = l.cache.existingStore(realm->id);
  if (!store) return std::nullopt;
  return liveEntry(l, *store, *realm, lookupKey(l.options), true);
}

// The live entry of a lookup by SID in any realm, as lookupBySid looks for one.
std::optional<RequestOutcome> peekBySid(const Lookup& l) {
  const std::string key = lookupKey(l.options);
  for (const auto& entry : l.realms) {
    const Store store = l.cache.existingStore(entry.second.id);
    if (!store) continue;
    if (std::optional<RequestOutcome> live = liveEntry(l, *store, entry.second, key, true)) {
      return live;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<RequestOutcome> liveAnswer(const Options& o, const ClientIdentity& client,
                                         const SnapshotPtr& snapshot, DirectoryCache& cache,
                                         const DirectoryRegistryLink& directory) {
  const boost::shared_ptr<const CachedRealms> realms = cache.realms(snapshot);
  if (realms->empty() || !mayHave(client, snapshot, rightOf(o.command))) return std::nullopt;
  const EngineRun none;
  const Lookup l{o, *realms, cache, directory, none, true};
  const CachedRealm* realm = realmById(*realms, o.realmId.toString());
  switch (o.command) {
    case Command::kToken:
      return peekBySid(l);
    case Command::kName:
      return o.realmGiven ? peekInRealm(l, realm) : peekBySid(l);
    case Command::kSid:
      return peekInRealm(l, realm);
    case Command::kUsers:
    case Command::kGroups:
      return o.name.empty() ? std::nullopt : peekInRealm(l, realm);
    default:
      return std::nullopt;
  }
}

bool noDirectoryRealms(const SnapshotPtr& snapshot, DirectoryCache& cache) {
  return cache.realms(snapshot)->empty();
}

RequestOutcome answerThroughCache(const Options& o, const ClientIdentity& client,
                                  const SnapshotPtr& snapshot, const SecretText& password,
                                  DirectoryCache& cache, const DirectoryRegistryLink& directory,
                                  const EngineRun& runEngine) {
  if (o.command == Command::kCacheList || o.command == Command::kCacheFlush) {
    return answerCacheCommand(o, client, snapshot, cache);
  }
  const boost::shared_ptr<const CachedRealms> realms = cache.realms(snapshot);
  if (realms->empty()) return runEngine();
  const Lookup l{o, *realms, cache, directory, runEngine,
                 mayHave(client, snapshot, rightOf(o.command))};
  const CachedRealm* realm = realmById(*realms, o.realmId.toString());
  switch (o.command) {
    case Command::kAuthenticate:
      return authenticate(l, o.realmId == QORRealm::autoRealmID ? nullptr : realm, client,
                          snapshot, password.get());
    case Command::kToken:
      return lookupBySid(l);
    case Command::kName:
      if (!o.realmGiven) return lookupBySid(l);
      return realm == nullptr ? runEngine() : lookupInRealm(l, *realm);
    case Command::kSid:
      return realm == nullptr ? runEngine() : lookupInRealm(l, *realm);
    case Command::kUsers:
    case Command::kGroups:
      if (realm == nullptr) return runEngine();
      return o.name.empty() ? listing(l, *realm) : lookupInRealm(l, *realm);
    case Command::kRealmsSet:
    case Command::kRealmsDel: {
      RequestOutcome outcome = runEngine();
      if (outcome.usageError.empty() && outcome.result == qor_result::kOk) {
        cache.forget(o.realmToChange.toString());
      }
      return outcome;
    }
    default:
      break;
  }
  if (!changesPrincipals(o.command) || realm == nullptr) return runEngine();
  RequestOutcome outcome = runEngine();
  if (outcome.usageError.empty()) afterChange(cache, *realm, o, password, outcome);
  return outcome;
}
