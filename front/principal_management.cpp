// Principal management of the request object: each change goes to the back end of the realm
// concerned; none answers beyond its result.
#include <boost/shared_ptr.hpp>

#include "framework/security/token.h"
#include "front/authm_local.h"
#include "framework/base/result_codes.h"

int QORAuthMLocal::addUser(const QORSecurityPrincipal& user, const std::string& password) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightChangePrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  return endWith(manager_.getAuthM(user.name.realmId)->addUser(user, password));
}

int QORAuthMLocal::addGroup(const QORSecurityPrincipal& group) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightChangePrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  return endWith(manager_.getAuthM(group.name.realmId)->addGroup(group));
}

int QORAuthMLocal::editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
                            const std::string& password) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightChangePrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  return endWith(manager_.getAuthM(user.realmId)->editUser(user, record, password));
}

int QORAuthMLocal::editGroup(const QORAuthName& group, const QORSecurityPrincipal& record) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightChangePrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  return endWith(manager_.getAuthM(group.realmId)->editGroup(group, record));
}

int QORAuthMLocal::addToGroup(const QORAuthName& group, const QORAuthNameSet& members) {
  return addToDelFromGroup(group, members, &QORAuthMBase::addToGroup);
}

int QORAuthMLocal::delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) {
  return addToDelFromGroup(group, members, &QORAuthMBase::delFromGroup);
}

int QORAuthMLocal::delUser(const QORAuthNameSet& users) {
  return delPrincipals(users, &QORAuthMBase::delUser);
}

int QORAuthMLocal::delGroup(const QORAuthNameSet& groups) {
  return delPrincipals(groups, &QORAuthMBase::delGroup);
}

// The whole set goes to the realm of its first name: a removal is one request to one directory.
int QORAuthMLocal::delPrincipals(const QORAuthNameSet& names, NameSetOperation operation) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightChangePrincipals, &result)) return result;
  if (names.empty())
    return endCommand(QORRequestErrorData(qor_result::kEmptyNameSet, "empty users list"));
  QORTokenHolder agent(QORToken::getAgentToken());
  const boost::shared_ptr<QORAuthMBaseLocal> backend = manager_.getAuthM(names.begin()->realmId);
  return endWith((backend.get()->*operation)(names));
}

// Members go one at a time, so that a back end sees exactly one change per call. Groups of the
// system and foreign-security-principal realms hold members of other realms, whose own back
// end records the membership. The first failure stops; what was done before it stays done.
int QORAuthMLocal::addToDelFromGroup(const QORAuthName& group, const QORAuthNameSet& members,
                                     MemberOperation operation) {
  int result = qor_result::kOk;
  if (!openCommand(true, kRightChangePrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const bool perMemberRealm = group.realmId == QORRealm::foreignSecurityPrincipalRealmID ||
                              group.realmId == QORRealm::systemRealmID;
  int code = 0;
  for (const QORAuthName& member : members) {
    const QORAuthNameSet one{member};
    const boost::shared_ptr<QORAuthMBaseLocal> backend =
        manager_.getAuthM(perMemberRealm ? member.realmId : group.realmId);
    code = (backend.get()->*operation)(group, one);
    if (code != 0) break;
  }
  return endWith(code);
}
