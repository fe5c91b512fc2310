// QORRealmsManager: the realm registry of one request object.
//
// It holds the realms in effect (the configured realms in configuration order, then the
// well-known realms that its source names: those of the registered back-end classes), the built-in
// realm id, and the ids that
// must not be edited or removed. It loads them from the agent configuration message, which it
// owns, and stores every edit: into the configuration file when it has no access provider,
// through the agent (QORSystemAgent) when it has one. Directory credentials go to protected
// storage under the realm id's text, never into the configuration.
//
// Threads: takes no locks; it belongs to one request object and is used by one caller at a time.
// What it shares with other registries: the local configuration, read once as a snapshot
// (QORConfiguration::localSnapshot, the thread's pinned one in the agent service) and copied;
// and the well-known realm records of the factory registry, which it never changes (one that
// a configuration makes built-in is flagged in a copy of its own).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/requests/handles.h"
#include "framework/messages/message.h"
#include "framework/security/realm.h"

class QOR_ENGINE_API QORRealmsManager {
 public:
  // Names the well-known realms, asked again at every reload so that a back-end class
  // registered later is seen. The back-end manager hands in the factory registry's list; an
  // empty source means none.
  using WellKnownRealmSource = std::function<QORRealmList()>;

  // Loads the agent's local configuration (a duplicate of its message) when it has one.
  explicit QORRealmsManager(QORAccessProviderPtr accessProvider = QORAccessProviderPtr(),
                            WellKnownRealmSource wellKnownRealms = WellKnownRealmSource());
  virtual ~QORRealmsManager();
  QORRealmsManager(const QORRealmsManager&) = delete;
  QORRealmsManager& operator=(const QORRealmsManager&) = delete;

  // Reloads from `message`, which the registry takes over whatever the outcome; null re-reads
  // the held message. 0; -1 "Invalid configuration" (null and none held); -8 (no 1307, or no
  // realm in effect has the built-in id).
  virtual int reconfigure(std::unique_ptr<QORMessage> message);
  // Adds a configured realm; the record receives a new id in any case. 0, -1, -7 or -8. When
  // the realm cannot be stored, the credentials stored for it are taken back.
  virtual int addRealm(boost::shared_ptr<QORRealm> realm, const std::string& password);
  // 0, -7, -8 or -9. Once the removal of a directory realm is stored, its credentials leave
  // protected storage (-7 when that fails: the realm is gone all the same).
  virtual int delRealm(const QORGUID& id);
  // Replaces *out by the realms in effect (sharing the records); 0, or -1 for a null pointer.
  virtual int getRealmList(QORRealmList* out);

  // The first record with that id, or empty. Indexed: the cost does not grow with the list.
  boost::shared_ptr<QORRealm> getRealm(const QORGUID& id);
  const QORGUID& getBuiltinRealmID() const;
  // Changes the realm named by the content's id; a null password leaves protected storage
  // alone. 0, -7, -8 or -9.
  int setRealm(const QORRealm& content, const std::string* password);

  // The configuration message held (null when none).
  const QORMessage* getConfig() const { return config_.get(); }

 private:
  [[nodiscard]] int load();
  // Rebuilds byId_ from realms_ (the first record of each id); after every change of the list.
  void reindex();
  [[nodiscard]] int saveConfig2File() const;
  void addWellKnownRealms(const QORRealmList& list);
  [[nodiscard]] int storeConfig(const QORMessage& message) const;
  [[nodiscard]] int addToConfiguration(QORMessage& copy,
                                       const boost::shared_ptr<QORRealm>& realm) const;
  bool isProtected(const QORGUID& id) const;
  [[nodiscard]] int readRealmList(QORMessageIterator& it, QORRealmList* out) const;

  QORAccessProviderPtr accessProvider_;
  WellKnownRealmSource wellKnownRealms_;
  std::unique_ptr<QORMessage> config_;
  QORRealmList realms_;
  std::map<QORGUID, boost::shared_ptr<QORRealm>> byId_;  // the first record of each id in realms_
  std::vector<QORGUID> protectedIds_;
};

// Sets "Realm id: %s is not found" with the id's text and returns -9: the answer of every
// operation asked for a realm that is not in effect.
int realmNotFound(const QORGUID& id);
