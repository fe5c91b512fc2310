// Realm operations and reconfiguration of the request object: they go to the realm registry
// that the manager owns, not to back ends.
#include "framework/messages/message_tags.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/security/token.h"
#include "front/authm_local.h"

int QORAuthMLocal::addRealm(boost::shared_ptr<QORRealm> realm, const std::string& password) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(realm != nullptr), kRightEditRealms, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = manager_.getRealmsManager().addRealm(realm, password);
  // The registry gives the record its id before it decides, so the answer names the id also
  // when it refused the realm.
  return endWithAnswer(&realm->id, qor_tag::kRealmId, code);
}

int QORAuthMLocal::delRealm(const QORGUID& id) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightEditRealms, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  // Dropped whatever the registry answers: the next operation in that realm binds afresh.
  manager_.dropAuthM(id);
  return endWith(manager_.getRealmsManager().delRealm(id));
}

int QORAuthMLocal::getRealm(QORRealmList* out) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(out != nullptr), kRightReadRealms, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = manager_.getRealmsManager().getRealmList(out);
  return endWithAnswer(out, qor_tag::kRealmList, code);
}

// The cached back end of the realm stays: it keeps serving the changed record.
int QORAuthMLocal::setRealm(const QORRealm& realm, const std::string* password) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightEditRealms, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  return endWith(manager_.getRealmsManager().setRealm(realm, password));
}

// The agent calls this itself, so there is no command and no rights check. The built-in realm's
// back end is made at once, so that the first request finds it bound; a realm that cannot be
// served is not a reason to refuse the configuration.
int QORAuthMLocal::reconfigure(QORMessage* message) {
  const int result = manager_.reconfigure(message);
  if (result != 0) return result;
  manager_.getAuthM(manager_.getRealmsManager().getBuiltinRealmID());
  return qor_result::kOk;
}
