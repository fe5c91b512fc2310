// Edits of the realm registry and the storing of the configuration message they change.
//
// Every edit ends by storing the whole message: into the configuration file by safe
// replacement when the registry has no access provider, through the agent otherwise. Directory
// credentials go to protected storage under the realm id's text; the configuration message
// never carries a password (the realm codecs do not write one).
#include <algorithm>
#include <utility>

#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/messages/message_tags.h"
#include "framework/storage/protected_storage.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/security/realm_codec.h"
#include "framework/requests/request_error.h"
#include "framework/requests/system_agent.h"
#include "realms/realms_manager.h"

namespace {

// Where the realm's element stands in a configuration message.
enum class ElementSearch { kFound, kAbsent, kNoAgentSection };

// Moves `it` (on the root) onto the child of 1960 whose 1010 holds `id`. Children of any tag
// are looked at, as the element of a realm is known by its id alone.
ElementSearch findRealmElement(QORMessageIterator& it, const QORGUID& id) {
  if (it.enterChild(qor_tag::kAgentSection) != 0) return ElementSearch::kNoAgentSection;
  if (it.enterChild(qor_tag::kAuthSection) != 0 || it.enterChild(qor_tag::kAuthConfig) != 0 ||
      it.enterChild(qor_tag::kRealmList) != 0 || it.enterFirstChild() != 0)
    return ElementSearch::kAbsent;
  do {
    if (it.enterChild(qor_tag::kRealmId) == 0) {
      QORGUID elementId;
      int rc = QORGUID::Reader::read(it, &elementId);
      it.up();
      if (rc == 0 && elementId == id) return ElementSearch::kFound;
    }
  } while (it.nextSibling() == 0);
  return ElementSearch::kAbsent;
}

// Enters the child `tag`, making it when missing.
void enterOrAdd(QORMessageIterator& it, uint32_t tag) {
  if (it.enterChild(tag) != 0) it.addChild(tag);
}

int invalidConfiguration() {
  setErrorMessage("Invalid Tessark configuration");
  return qor_result::kInvalidConfig;
}

[[nodiscard]] int storeCredentials(const QORGUID& id, const QORDirRealm& realm,
                                   const std::string& password) {
  if (!id.isValid() ||
      QORProtectedStorage::setLogin(id.toString(), realm.credentials.login.get(), password) != 0) {
    setErrorMessage("Couldn't write to protected storage");
    return qor_result::kNotImplemented;
  }
  return qor_result::kOk;
}

// Takes back the credentials of a realm id that no configuration holds (any more): ids are never
// reused, so nobody could ever use them. The caller's error text stands.
void forgetCredentials(const QORGUID& id) {
  const std::string reason = getErrorMessage();
  QORProtectedStorage::removeLogin(id.toString());
  setErrorMessage("%s", reason.c_str());
}

// With `it` on the realm's element: writes `record` into a new 1957 element right after it and
// then removes the old one, so that the new record stands where the old one stood. When the
// write fails the old element stays as it was, so that the message still describes every
// realm. The cursor ends on the parent.
[[nodiscard]] int replaceRealmElement(QORMessageIterator& it, const QORRealm& record) {
  QORMessageIterator old = it;
  if (it.addSibling(qor_tag::kRealm) != 0) return qor_result::kFailed;
  if (QORRealmCodecs::write(it, record) != 0) {
    it.removeCurrent();
    return qor_result::kFailed;
  }
  old.removeCurrent();
  it.up();
  return qor_result::kOk;
}

}  // namespace

bool QORRealmsManager::isProtected(const QORGUID& id) const {
  return std::find(protectedIds_.begin(), protectedIds_.end(), id) != protectedIds_.end();
}

int QORRealmsManager::saveConfig2File() const {
  if (!config_) {
    setErrorMessage("Couldn't save Tessark configuration");
    return qor_result::kFailed;
  }
  return saveMessageToConfigurationFile(*config_);
}

int QORRealmsManager::storeConfig(const QORMessage& message) const {
  if (!accessProvider_) {
    // The file writer's own message ("Couldn't save Tessark configuration") stands.
    return saveMessageToConfigurationFile(message) == 0 ? 0 : -7;
  }
  QORSystemAgent agent(QOREID::EID_INVALID, accessProvider_);
  QORConfiguration configuration(&message);
  if (agent.setConfiguration(configuration) != 0) {
    // The agent's text is data, never a format.
    setErrorMessage("%s", getLastErrorData().getText().c_str());
    return qor_result::kNotImplemented;
  }
  return qor_result::kOk;
}

int QORRealmsManager::addRealm(boost::shared_ptr<QORRealm> realm, const std::string& password) {
  if (!QOR_ASSERT(config_)) return invalidConfiguration();
  if (!QOR_ASSERT(realm)) return invalidArgument();

  // The copy takes every change; `config` stays as it is until the copy has been stored.
  std::unique_ptr<QORMessage> copy = config_->duplicate(1);

  if (realm->id.generate() != 0) realm->id = QORGUID();
  if (realm->type == qor_auth_type::kSystemAccounts) {
    setErrorMessage("System realm is already exist");
    return qor_result::kFailed;
  }
  bool credentialsStored = false;
  if (auto* dir = dynamic_cast<QORDirRealm*>(realm.get())) {
    if (!dir->ownId.isPresent()) dir->ownId.set(dir->id);
    int rc = storeCredentials(dir->id, *dir, password);
    if (rc != 0) return rc;
    credentialsStored = true;
  }
  const int rc = addToConfiguration(*copy, realm);
  if (rc != 0) {
    if (credentialsStored) forgetCredentials(realm->id);
    return rc;
  }
  config_ = std::move(copy);
  byId_.emplace(realm->id, realm);
  realms_.push_back(std::move(realm));
  return qor_result::kOk;
}

// Writes the new realm into `copy` and stores it; `config` and `realms` stay as they are.
int QORRealmsManager::addToConfiguration(QORMessage& copy,
                                         const boost::shared_ptr<QORRealm>& realm) const {
  std::unique_ptr<QORMessageIterator> it = copy.createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0) return invalidConfiguration();
  enterOrAdd(*it, qor_tag::kAuthSection);
  enterOrAdd(*it, qor_tag::kAuthConfig);
  enterOrAdd(*it, qor_tag::kRealmList);

  realm->builtin = 0;
  it->addChild(qor_tag::kRealm);
  if (QORRealmCodecs::write(*it, *realm) != 0) {
    setErrorMessage("Couldn't write realm");
    return qor_result::kInvalidConfig;
  }
  it.reset();
  return storeConfig(copy);
}

int QORRealmsManager::delRealm(const QORGUID& id) {
  if (isProtected(id)) {
    setErrorMessage("Couldn't delete built-in realm");
    return qor_result::kNotImplemented;
  }
  if (!QOR_ASSERT(config_)) return invalidConfiguration();

  auto found =
      std::find_if(realms_.begin(), realms_.end(),
                   [&id](const boost::shared_ptr<QORRealm>& r) { return r && r->id == id; });
  if (found == realms_.end()) {
    return realmNotFound(id);
  }
  // The realm leaves memory whatever becomes of the configuration.
  const boost::shared_ptr<QORRealm> removed = *found;
  realms_.erase(found);
  reindex();

  // Every element with the id goes: a hand-edited duplicate that the load ignored must not
  // come back as the realm at the next load.
  bool removedAny = false;
  for (;;) {
    std::unique_ptr<QORMessageIterator> it = config_->createIterator();
    const ElementSearch search = findRealmElement(*it, id);
    if (search == ElementSearch::kNoAgentSection) return invalidConfiguration();
    if (search == ElementSearch::kAbsent) break;
    it->removeCurrent();
    removedAny = true;
  }
  if (!removedAny) return qor_result::kOk;
  const int rc = storeConfig(*config_);
  if (rc != 0 || !dynamic_cast<const QORDirRealm*>(removed.get())) return rc;
  // Stored: no configuration names the realm any more, so its credentials go.
  if (QORProtectedStorage::removeLogin(id.toString()) != 0) {
    const std::string reason = getErrorMessage();
    setErrorMessage("Realm removed, but its credentials stay in protected storage: %s",
                    reason.c_str());
    return qor_result::kNotImplemented;
  }
  return qor_result::kOk;
}

int QORRealmsManager::setRealm(const QORRealm& content, const std::string* password) {
  if (isProtected(content.id)) {
    setErrorMessage("Couldn't edit built-in realm");
    return qor_result::kNotImplemented;
  }
  if (!QOR_ASSERT(config_)) return invalidConfiguration();

  boost::shared_ptr<QORRealm> record = getRealm(content.id);
  if (!record) {
    return realmNotFound(content.id);
  }
  if (password != nullptr) {
    if (auto* dir = dynamic_cast<const QORDirRealm*>(&content)) {
      int rc = storeCredentials(content.id, *dir, *password);
      if (rc != 0) return rc;
    }
  }
  // Changed in place: every holder of the record sees the new content at once.
  if (record->set(content) != 0) return qor_result::kNotImplemented;

  std::unique_ptr<QORMessageIterator> it = config_->createIterator();
  switch (findRealmElement(*it, content.id)) {
    case ElementSearch::kNoAgentSection:
      return invalidConfiguration();
    case ElementSearch::kAbsent:
      return qor_result::kOk;
    case ElementSearch::kFound:
      break;
  }
  if (replaceRealmElement(*it, *record) != 0) {
    setErrorMessage("Couldn't write realm");
    return qor_result::kInvalidConfig;
  }
  it.reset();
  return storeConfig(*config_);
}
