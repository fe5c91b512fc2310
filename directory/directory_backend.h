// QORAuthMDirectoryLocal: the back end of directory realms (authentication type 1).
//
// It binds a QORDirRealm in init. Operations follow.
//
// Not safe for concurrent use: a back end belongs to one request object's manager.
#pragma once

#include <boost/shared_ptr.hpp>

#include "engine/backend_base.h"
#include "framework/security/realm.h"

class QORAuthMDirectoryLocal : public QORAuthMBaseLocal {
 public:
  explicit QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager);
  ~QORAuthMDirectoryLocal() override;

  // Directory realms are all configured: the class declares no well-known realm.
  static const QORRealmList& getWellKnownRealms();

  int init(boost::shared_ptr<QORRealm> realm, boost::shared_ptr<QORAuthMBaseLocal> related) override;
};
