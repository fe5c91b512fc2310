// Loading of the realm registry and its lookups. Edits and storing live in realm_editing.cpp.
#include "realms/realms_manager.h"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/make_shared.hpp>

#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/messages/message_tags.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/security/realm_codec.h"

namespace {

// The parser chosen by the element's type name, else the default one; empty when neither.
QORRealmCodecs::CodecPtr parserFor(const QORMessageIterator& it) {
  std::string typeName;
  if (it.typeName(&typeName) == 0) {
    auto& byName = QORRealmCodecs::factories();
    auto found = byName.find(typeName);
    if (found != byName.end() && found->second) return found->second;
  }
  return QORRealmCodecs::defaultFactory();
}

// One 1957 element into a record; a parser that yields no record fails the element too, so no
// empty pointer ever enters the realm list.
[[nodiscard]] int parseRealmElement(const QORMessageIterator& it,
                                    boost::shared_ptr<QORRealm>* out) {
  QORRealmCodecs::CodecPtr parser = parserFor(it);
  if (!parser) return qor_result::kFailed;
  boost::shared_ptr<QORRealm> record;
  if (parser->parse(it, &record) != 0 || !record) return qor_result::kFailed;
  *out = std::move(record);
  return qor_result::kOk;
}

// Why a configured record must not stand, or null when it may. The ids of the realms that back
// ends declare and of the pseudo realms name no configured realm; a configured record that
// carried one would pose as that realm. A second record with an id in use would never be found.
const char* misplacedBecause(const QORRealm& record, const QORRealmList& wellKnown,
                             const std::set<QORGUID>& seen) {
  if (seen.count(record.id) != 0) return "its id is that of an earlier element";
  for (const auto& known : wellKnown) {
    if (known && known->id == record.id) return "its id is that of a well-known realm";
  }
  if (record.id == QORRealm::systemRealmID || record.id == QORRealm::externalSystemRealmID ||
      record.id == QORRealm::autoRealmID)
    return "its id is reserved for a realm that is not configured";
  return nullptr;
}

// Drops, with a warning that names each element, the records that must not stand (above), and
// without a word those of the session realm, as ever. Files this system writes never hold one:
// only hand edits make them.
void dropMisplaced(QORRealmList* loaded, const QORRealmList& wellKnown) {
  std::set<QORGUID> seen;
  QORRealmList kept;
  size_t element = 0;
  for (auto& record : *loaded) {
    ++element;
    if (record->id == QORRealm::sessionRealmID) continue;
    const char* reason = misplacedBecause(*record, wellKnown, seen);
    if (reason != nullptr) {
      Log("Realm element %zu of the configuration (id %s, name \"%s\") is ignored: %s", element,
          record->id.toString().c_str(), record->name.c_str(), reason);
      continue;
    }
    seen.insert(record->id);
    kept.push_back(std::move(record));
  }
  loaded->swap(kept);
}

// The record with builtin set, as a new record of the same kind.
boost::shared_ptr<QORRealm> builtinCopy(const QORRealm& record) {
  boost::shared_ptr<QORRealm> copy = dynamic_cast<const QORDirRealm*>(&record) != nullptr
                                         ? boost::make_shared<QORDirRealm>()
                                         : boost::make_shared<QORRealm>();
  copy->set(record);
  copy->builtin = 1;
  return copy;
}

}  // namespace

QORRealmsManager::QORRealmsManager(QORAccessProviderPtr accessProvider,
                                   WellKnownRealmSource wellKnownRealms)
    : accessProvider_(std::move(accessProvider)), wellKnownRealms_(std::move(wellKnownRealms)) {
  // Element 2 is the built-in realm id: the SQL realm's until a configuration names another.
  protectedIds_ = {QORRealm::systemRealmID, QORRealm::externalSystemRealmID, QORRealm::sqlRealmID,
                   QORRealm::systemRealmID};
  // A snapshot: another thread may replace the local configuration while this one copies it.
  const QORConfiguration::Snapshot local = QORConfiguration::localSnapshot();
  // An unusable local configuration still leaves a registry serving the well-known realms, so
  // the result is not looked at.
  if (local) reconfigure(local->duplicate(0));
}

QORRealmsManager::~QORRealmsManager() = default;

int QORRealmsManager::reconfigure(std::unique_ptr<QORMessage> message) {
  realms_ = wellKnownRealms_ ? wellKnownRealms_() : QORRealmList();
  addWellKnownRealms(realms_);

  if (message) {
    config_ = std::move(message);
  } else if (!config_) {
    reindex();
    setErrorMessage("Invalid configuration");
    return qor_result::kFailed;
  }
  const int rc = load();
  reindex();
  return rc;
}

// Reads `config` into the list, which holds the well-known realms.
int QORRealmsManager::load() {

  std::unique_ptr<QORMessageIterator> it = config_->createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0) {
    setErrorMessage("Invalid Tessark configuration");
    return qor_result::kInvalidConfig;
  }
  if (it->enterChild(qor_tag::kAuthSection) != 0 || it->enterChild(qor_tag::kAuthConfig) != 0)
    return qor_result::kOk;

  // A missing or malformed 2016 leaves the built-in id as it was.
  if (it->enterChild(qor_tag::kBuiltinRealmId) == 0) {
    QORGUID::Reader::read(*it, &protectedIds_[2]);
    it->up();
  }

  QORRealmList loaded;
  if (readRealmList(*it, &loaded) != 0) return qor_result::kOk;

  dropMisplaced(&loaded, realms_);
  loaded.insert(loaded.end(), realms_.begin(), realms_.end());

  bool builtinFound = false;
  for (auto& record : loaded) {
    if (record && record->id == protectedIds_[2]) {
      // A well-known record is the factory registry's, shared by every request object: one
      // that this configuration makes built-in becomes a copy of this registry's own.
      if (record->builtin != 1) record = builtinCopy(*record);
      builtinFound = true;
    }
  }
  if (!builtinFound) {
    Log("[QORAuthMLocal::reconfigure] Invalid builtin realm id in authm configuration");
    setErrorMessage("Invalid builtin realm id in authm configuration");
    return qor_result::kInvalidConfig;
  }
  realms_.swap(loaded);
  return qor_result::kOk;
}

// With the cursor on 1021. One unreadable 1957 element fails the whole read, so a damaged
// configuration never yields a partial realm list.
int QORRealmsManager::readRealmList(QORMessageIterator& it, QORRealmList* out) const {
  if (it.enterChild(qor_tag::kRealmList) != 0) return qor_result::kFailed;
  if (it.enterFirstChildTagged(qor_tag::kRealm) != 0) {
    it.up();
    return qor_result::kOk;
  }
  do {
    boost::shared_ptr<QORRealm> record;
    if (parseRealmElement(it, &record) != 0) return qor_result::kFailed;
    out->push_back(std::move(record));
  } while (it.nextSiblingTagged(qor_tag::kRealm) == 0);
  it.up();
  it.up();
  return qor_result::kOk;
}

int QORRealmsManager::getRealmList(QORRealmList* out) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  *out = realms_;
  return qor_result::kOk;
}

boost::shared_ptr<QORRealm> QORRealmsManager::getRealm(const QORGUID& id) {
  const auto found = byId_.find(id);
  return found != byId_.end() ? found->second : boost::shared_ptr<QORRealm>();
}

void QORRealmsManager::reindex() {
  byId_.clear();
  for (const auto& record : realms_) {
    if (!QOR_ASSERT(record)) continue;
    byId_.emplace(record->id, record);  // keeps the first of an id
  }
}

const QORGUID& QORRealmsManager::getBuiltinRealmID() const { return protectedIds_[2]; }

void QORRealmsManager::addWellKnownRealms(const QORRealmList& list) {
  for (const auto& record : list) {
    if (!record) continue;
    if (std::find(protectedIds_.begin(), protectedIds_.end(), record->id) == protectedIds_.end())
      protectedIds_.push_back(record->id);
  }
}

int realmNotFound(const QORGUID& id) {
  setErrorMessage("Realm id: %s is not found", id.toString().c_str());
  return qor_result::kRealmNotFound;
}
