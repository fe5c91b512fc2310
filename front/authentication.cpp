// Authentication and token creation of the request object.
#include <boost/shared_ptr.hpp>

#include "framework/agent/environment.h"
#include "framework/base/error.h"
#include "framework/security/local_sid.h"
#include "framework/messages/message_tags.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/requests/login_notice.h"
#include "framework/security/token.h"
#include "front/authm_local.h"

namespace {

// The well-known SID kinds that tokens are built from.
constexpr int kPrivilegedKind = 4;
constexpr int kEnvironmentUsersKind = 9;   // group of environment users of principal type 1
constexpr int kEnvironmentGuestsKind = 10;  // group of environment users of principal type 3

// Whether PAM lets an empty password in depends on its modules (PAM_DISALLOW_NULL_AUTHTOK is
// only a hint), and a directory may take one as an anonymous bind: no realm is ever asked with
// an empty password.
int emptyPassword() {
  setErrorMessage("An empty password is refused");
  return qor_result::kAuthFailed;
}

int invalidSid() {
  setErrorMessage("invalid sid");
  return qor_result::kAuthFailed;
}

}  // namespace

int QORAuthMLocal::authenticate(QORToken* token, const QORAuthName& name,
                                const std::string& password) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(token != nullptr), kRightAuthenticate, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  token->name = name;
  if (password.empty()) {
    return endWith(name.realmId == QORRealm::autoRealmID ? qor_result::kAccessDenied
                                                         : emptyPassword());
  }
  if (name.realmId != QORRealm::autoRealmID) {
    const int code = manager_.getAuthM(name.realmId)->authenticate(token, name, password);
    return endWithAnswer(token, qor_tag::kTokenAnswer, code);
  }
  if (authenticateAutomatic(token, password)) return endWithAnswer(token, qor_tag::kTokenAnswer, 0);
  // Which realm refused, and why, is not told: the caller only learns that nothing accepted.
  clearLoginNotice();
  return endWith(qor_result::kAccessDenied);
}

// The token's name carries the realm tried, so that a success names the realm that accepted.
bool QORAuthMLocal::authenticateInRealm(QORToken* token, const QORGUID& realmId,
                                        const std::string& password) {
  token->name.realmId = realmId;
  // Only what the realm that accepted said goes with the answer.
  clearLoginNotice();
  // A copy: the back end fills the token while it reads the name.
  const QORAuthName tried = token->name;
  return manager_.getAuthM(realmId)->authenticate(token, tried, password) == 0;
}

bool QORAuthMLocal::authenticateAutomatic(QORToken* token, const std::string& password) {
  if (authenticateInRealm(token, QORRealm::sqlRealmID, password) ||
      authenticateInRealm(token, QORRealm::systemRealmID, password)) {
    return true;
  }
  QORRealmList realms;
  if (manager_.getRealmsManager().getRealmList(&realms) != 0) return false;
  for (const boost::shared_ptr<QORRealm>& realm : realms) {
    if (realm && realm->type == qor_auth_type::kDirectory &&
        authenticateInRealm(token, realm->id, password))
      return true;
  }
  return false;
}

bool QORAuthMLocal::claimedByDirectory(const QORGUID& realmId) {
  if (!realmId.isValid()) return false;
  const boost::shared_ptr<QORRealm> realm = manager_.getRealmsManager().getRealm(realmId);
  return realm && realm->type == qor_auth_type::kDirectory;
}

int QORAuthMLocal::createToken(QORToken* token, const QORSID& sid) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(token != nullptr), kNoRight, &result)) return result;
  // Only the agent itself may have a token made without a password; the rest of the call runs
  // under its token, so no switch is needed.
  if (!QORToken::getCurrent().userSid.isWellKnownSID(kPrivilegedKind))
    return endWith(qor_result::kAccessDenied);
  QORAuthName found;
  QORAuthNameType type = QORAuthNameTypeUnknown;
  int code = getAuthName(&found, &type, sid, nullptr);
  if (code == qor_result::kOk) code = manager_.getAuthM(found.realmId)->createToken(token, sid);
  // A realm that claims the SID but cannot reach its directory says so: "invalid sid" would
  // tell a caller that the principal is gone.
  if (code == qor_result::kNotImplemented && claimedByDirectory(found.realmId)) {
    return endWith(code);
  }
  if (code != 0) code = buildLocalSidToken(token, sid);
  return code == qor_result::kOk ? endWithAnswer(token, qor_tag::kTokenAnswer, 0) : endWith(code);
}

// Users of agent-managed environments have no realm that builds their token: it is made from
// the SID alone, with the environment's group 0 and the well-known group of the user's kind.
int QORAuthMLocal::buildLocalSidToken(QORToken* token, const QORSID& sid) {
  const QORLocalSID local(sid);
  const boost::intrusive_ptr<QOREnvCache> cache = envCache();
  if (!local.getEID().isValid() || !cache || !cache->getEnvCopy(local.getEID())) {
    return invalidSid();
  }
  int groupKind = 0;
  if (local.getPrincipalType() == QORLocalSID::kUser) {
    groupKind = kEnvironmentUsersKind;
  } else if (local.getPrincipalType() == QORLocalSID::kSecondUser) {
    groupKind = kEnvironmentGuestsKind;
  } else {
    return invalidSid();
  }
  token->userSid = sid;
  token->groupSids.insert(QORLocalSID(0, QORLocalSID::kGroup, local.getEID()).getSID());
  token->groupSids.insert(QORSID::createWellKnownSID(groupKind));
  token->groupSids.insert(sid);
  return qor_result::kOk;
}
