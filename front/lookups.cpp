// Principal lookups and name resolution of the request object.
#include <memory>

#include <boost/shared_ptr.hpp>

#include "framework/agent/environment.h"
#include "framework/security/local_sid.h"
#include "framework/messages/message_tags.h"
#include "framework/messages/principal_batches.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/security/token.h"
#include "front/authm_local.h"
#include "front/get_auth_name_writer.h"

namespace {

// No back end knows the users of hosted environments: their SIDs are local SIDs of an
// environment that the agent manages beneath a parent, and their name is composed here.
bool composeEnvironmentUser(const QORSID& sid, QORAuthName* name) {
  const QOREID eid = QORLocalSID(sid).getEID();
  const boost::intrusive_ptr<QOREnvCache> cache = envCache();
  if (!eid.isValid() || !cache) return false;
  const boost::shared_ptr<QOREnvironment> env = cache->getEnvCopy(eid);
  if (!env || !env->getParentEID().isValid()) return false;
  name->name.set("Vantory user");
  name->domain.set(eid.toString());
  name->realmId = QORGUID(uint64_t{0}, uint64_t{1});
  return true;
}

// A listing's back-end call with its batches open: with a sink of the host set, the principals
// go there as they are made, and the reply keeps none of them.
template <class Query>
int listed(QORPrincipalSet* out, uint32_t tag, Query query) {
  QORPrincipalListing listing(out, tag);
  return listing.finish(query());
}

}  // namespace

int QORAuthMLocal::getUser(QORPrincipalSet* out, const std::string& attribute,
                           const std::string& pattern, const QORGUID& realmId,
                           const QORAttributeList* attributes) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(out != nullptr), kRightQueryPrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = listed(out, qor_tag::kUserAnswer, [&] {
    return manager_.getAuthM(realmId)->getUser(out, attribute, pattern, realmId, attributes);
  });
  return endWithAnswer(out, qor_tag::kUserAnswer, code);
}

int QORAuthMLocal::getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
                           const QORAuthName& name) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(out != nullptr), kRightQueryPrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = listed(out, qor_tag::kUserAnswer, [&] {
    return manager_.getAuthM(name.realmId)->getUser(out, attributes, name);
  });
  return endWithAnswer(out, qor_tag::kUserAnswer, code);
}

int QORAuthMLocal::getGroup(QORPrincipalSet* out, const std::string& attribute,
                            const std::string& pattern, const QORGUID& realmId,
                            const QORAttributeList* attributes) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(out != nullptr), kRightQueryPrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = listed(out, qor_tag::kGroupAnswer, [&] {
    return manager_.getAuthM(realmId)->getGroup(out, attribute, pattern, realmId, attributes);
  });
  return endWithAnswer(out, qor_tag::kGroupAnswer, code);
}

int QORAuthMLocal::getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
                            const QORAuthName& name) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(out != nullptr), kRightQueryPrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = listed(out, qor_tag::kGroupAnswer, [&] {
    return manager_.getAuthM(name.realmId)->getGroup(out, attributes, name);
  });
  return endWithAnswer(out, qor_tag::kGroupAnswer, code);
}

int QORAuthMLocal::getSID(QORSID* sid, const QORAuthName& name) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(sid != nullptr), kRightQueryPrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = manager_.getAuthM(name.realmId)->getSID(sid, name);
  return endWithAnswer(sid, qor_tag::kSidAnswer, code);
}

int QORAuthMLocal::getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                               const QORGUID* realmId) {
  int result = qor_result::kOk;
  if (!openCommand(QOR_ASSERT(name != nullptr), kRightQueryPrincipals, &result)) return result;
  QORTokenHolder agent(QORToken::getAgentToken());
  const int code = realmId != nullptr
                       ? manager_.getAuthM(*realmId)->getAuthName(name, type, sid, realmId)
                       : searchAuthName(name, type, sid);
  return endCommandWithAnswer(std::make_unique<GetAuthNameWriter>(name, type),
                              QORRequestErrorData(code, ""));
}

// Realms of the system type are asked last: a SID that a directory maps to one of its own
// principals must not be answered with a local account first. A back end that answers -7 while
// it has put a realm id into the name claims the SID and ends the search.
int QORAuthMLocal::searchAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid) {
  int result = -5;
  QORRealmList realms;
  if (manager_.getRealmsManager().getRealmList(&realms) == 0) {
    bool stop = false;
    boost::shared_ptr<QORRealm> systemRealm;
    for (const boost::shared_ptr<QORRealm>& realm : realms) {
      if (realm && realm->type == qor_auth_type::kSystemAccounts) systemRealm = realm;
      if (!realm || realm->type == qor_auth_type::kSystemAccounts) continue;
      const int code = manager_.getAuthM(realm->id)->getAuthName(name, type, sid, nullptr);
      stop = code == qor_result::kNotImplemented && name->realmId.isValid();
      if (code == qor_result::kOk || stop) {
        result = code;
        break;
      }
    }
    if (result != 0 && !stop && systemRealm &&
        manager_.getAuthM(systemRealm->id)->getAuthName(name, type, sid, nullptr) == 0) {
      result = 0;
    }
  }
  if (result != 0 && composeEnvironmentUser(sid, name)) result = 0;
  return result;
}
