// Changes over the service connection: add, modify, rename, remove and password changes, each
// sent again only when it cannot have reached the server.
#include "directory/ldap_connection.h"

#include <cerrno>
#include <string>

#include "directory/ldap_calls.h"
#include "directory/schema_map.h"
#include "framework/base/string_util.h"

using ldap_calls::closedByServer;
using ldap_calls::describe;
using ldap_calls::Message;
using ldap_calls::refuseClearSecret;
using ldap_calls::SigpipeBlock;
using ldap_calls::socketFailure;
using ldap_calls::statusOf;
using ldap_calls::timevalOf;

namespace {

int operationOf(DirectoryModification::Operation operation) {
  switch (operation) {
    case DirectoryModification::Operation::kAdd:
      return LDAP_MOD_ADD;
    case DirectoryModification::Operation::kDelete:
      return LDAP_MOD_DELETE;
    case DirectoryModification::Operation::kReplace:
      break;
  }
  return LDAP_MOD_REPLACE;
}

// libldap's view of a list of changes: LDAPMod records whose berval arrays point into `source`,
// which must outlive it.
class ModificationList {
 public:
  explicit ModificationList(const std::vector<DirectoryModification>& source)
      : values_(source.size()), pointers_(source.size()), mods_(source.size()) {
    for (size_t i = 0; i < source.size(); ++i) {
      for (const std::string& v : source[i].values) {
        values_[i].push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
      }
      for (berval& b : values_[i]) pointers_[i].push_back(&b);
      pointers_[i].push_back(nullptr);
      LDAPMod& mod = mods_[i];
      mod.mod_op = operationOf(source[i].operation) | LDAP_MOD_BVALUES;
      mod.mod_type = const_cast<char*>(source[i].attribute.c_str());
      // A delete without values removes the attribute.
      mod.mod_bvalues = values_[i].empty() ? nullptr : pointers_[i].data();
      list_.push_back(&mod);
    }
    list_.push_back(nullptr);
  }
  ModificationList(const ModificationList&) = delete;
  ModificationList& operator=(const ModificationList&) = delete;

  LDAPMod** get() { return list_.data(); }

 private:
  std::vector<std::vector<berval>> values_;
  std::vector<std::vector<berval*>> pointers_;
  std::vector<LDAPMod> mods_;
  std::vector<LDAPMod*> list_;
};

bool carriesSecret(const std::vector<DirectoryModification>& parts) {
  for (const DirectoryModification& part : parts) {
    if (isSecretAttribute(toLower(part.attribute)) && !part.values.empty()) return true;
  }
  return false;
}

// The words of a password-policy response among an answer's controls ("Password is too short
// for policy"), empty when there is none or it names no error.
std::string policyWords(LDAP* handle, LDAPControl** controls) {
  LDAPControl* control =
      ldap_control_find(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, controls, nullptr);
  ber_int_t expiry = -1;
  ber_int_t grace = -1;
  LDAPPasswordPolicyError error = PP_noError;
  if (control == nullptr ||
      ldap_parse_passwordpolicy_control(handle, control, &expiry, &grace, &error) !=
          LDAP_SUCCESS ||
      error == PP_noError) {
    return std::string();
  }
  const char* text = ldap_passwordpolicy_err2txt(error);
  return text == nullptr ? std::string() : text;
}

// The answer to the change `msgid`: libldap's result code of the server's answer, LDAP_TIMEOUT
// when none came in time, LDAP_SERVER_DOWN (or the library's own code) when the connection
// dropped first. *policy, unless null, gets the words of a password-policy response.
int awaitAnswer(LDAP* handle, int msgid, int timeoutMs, std::string* policy) {
  timeval timeout = timevalOf(timeoutMs);
  LDAPMessage* raw = nullptr;
  const int type = ldap_result(handle, msgid, LDAP_MSG_ALL, &timeout, &raw);
  Message answer(raw);
  if (type == 0) return LDAP_TIMEOUT;
  if (type < 0 || !answer) {
    int rc = LDAP_SERVER_DOWN;
    ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
    return rc == LDAP_SUCCESS || rc == LDAP_TIMEOUT ? LDAP_SERVER_DOWN : rc;
  }
  int rc = LDAP_OTHER;
  LDAPControl** controls = nullptr;
  const int parsed = ldap_parse_result(handle, answer.get(), &rc, nullptr, nullptr, nullptr,
                                       policy != nullptr ? &controls : nullptr, 0);
  if (policy != nullptr && parsed == LDAP_SUCCESS) *policy = policyWords(handle, controls);
  ldap_controls_free(controls);
  return parsed == LDAP_SUCCESS ? rc : parsed;
}

}  // namespace

DirectoryResult LdapConnection::change(bool secret, const char* what, const std::string& dn,
                                       const std::function<int(ldap*, int*)>& send) {
  SigpipeBlock guard;
  // A server that restarted or dropped the idle connection has closed it: a new one now, while
  // nothing has been sent, is what keeps the change from being lost on the way.
  if (handle_ && closedByServer(handle_.get())) handle_.reset();
  bool fresh = false;
  if (!handle_) {
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    fresh = true;
  }
  // The service login's own password is checked the same way when it binds. Checked again after
  // a reconnect, which may have moved on to another server of the list.
  DirectoryResult refused = refuseClearSecret(secret, options_.servers[current_]);
  if (!refused.ok()) return refused;
  const int ms = options_.operationTimeoutMs;
  handle_.arm(ms);
  int msgid = -1;
  int rc = send(handle_.get(), &msgid);
  // A send that failed at once left nothing the server could act on; one that stalled on the
  // way is not sent again either.
  if (statusOf(rc) == DirectoryStatus::kUnreachable && !fresh && !handle_.deadline().fired()) {
    handle_.reset();
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    refused = refuseClearSecret(secret, options_.servers[current_]);
    if (!refused.ok()) return refused;
    handle_.arm(ms);
    rc = send(handle_.get(), &msgid);
  }
  const bool sent = rc == LDAP_SUCCESS;
  // A password change asks for the policy's reason (its request control): the server's own
  // words say only that the password "fails quality checking".
  std::string policy;
  if (sent) rc = awaitAnswer(handle_.get(), msgid, ms, secret ? &policy : nullptr);
  // Read before anything else may touch errno: a stalled socket or an oversized answer.
  const int socketError = errno;
  const DirectoryStatus status = statusOf(rc);
  if (status == DirectoryStatus::kOk) return DirectoryResult::success();
  if (rc == LDAP_TIMEOUT || handle_.deadline().fired()) {
    noteTimeout(DirectoryResult::failure(DirectoryStatus::kTimedOut, serverText()));
  }
  const DirectoryResult lost =
      socketFailure(handle_.deadline(), socketError, ms, options_.maxMessageBytes, serverText());
  const bool stalled = handle_.deadline().fired();
  const std::string text =
      (lost.ok() ? serverText() + ": " + describe(rc, handle_.get()) : lost.text) +
      (policy.empty() ? "" : "; password policy: " + policy);
  // libldap's own codes are negative: the server's verdict, if it gave one, never arrived.
  const bool clientSide = rc < 0;
  if (clientSide) handle_.reset();
  if (!sent) return lost.ok() ? DirectoryResult::failure(status, text) : lost;
  if (!clientSide) return DirectoryResult::failure(status, text);
  const std::string change = std::string(what) + " of " + dn;
  if (rc == LDAP_TIMEOUT || stalled) {
    return DirectoryResult::failure(DirectoryStatus::kAnswerLate,
                                    text + ": no answer to the " + change + " in time");
  }
  return DirectoryResult::failure(DirectoryStatus::kAnswerLost,
                                  text + ": the connection dropped after the " + change +
                                      " was sent, before its answer came");
}

DirectoryResult LdapConnection::add(const std::string& dn,
                                    const std::vector<DirectoryModification>& attributes) {
  return change(carriesSecret(attributes), "add", dn, [&](LDAP* handle, int* msgid) {
    ModificationList mods(attributes);
    return ldap_add_ext(handle, dn.c_str(), mods.get(), nullptr, nullptr, msgid);
  });
}

DirectoryResult LdapConnection::modify(const std::string& dn,
                                       const std::vector<DirectoryModification>& changes) {
  return change(carriesSecret(changes), "modify", dn, [&](LDAP* handle, int* msgid) {
    ModificationList mods(changes);
    return ldap_modify_ext(handle, dn.c_str(), mods.get(), nullptr, nullptr, msgid);
  });
}

DirectoryResult LdapConnection::rename(const std::string& dn, const std::string& newRdn) {
  return change(false, "rename", dn, [&](LDAP* handle, int* msgid) {
    return ldap_rename(handle, dn.c_str(), newRdn.c_str(), nullptr, 1, nullptr, nullptr, msgid);
  });
}

DirectoryResult LdapConnection::remove(const std::string& dn) {
  return change(false, "removal", dn, [&](LDAP* handle, int* msgid) {
    return ldap_delete_ext(handle, dn.c_str(), nullptr, nullptr, msgid);
  });
}

// The server generates no password when it is given one (RFC 3062), so the answer carries none.
DirectoryResult LdapConnection::changePassword(const std::string& dn,
                                               const std::string& password) {
  if (dn.empty() || password.empty()) {
    return DirectoryResult::failure(DirectoryStatus::kFailed, "empty name or password");
  }
  return change(true, "password change", dn, [&](LDAP* handle, int* msgid) {
    berval user{static_cast<ber_len_t>(dn.size()), const_cast<char*>(dn.data())};
    berval newPassword{static_cast<ber_len_t>(password.size()),
                       const_cast<char*>(password.data())};
    LDAPControl* policyRequest = nullptr;
    const int made = ldap_create_passwordpolicy_control(handle, &policyRequest);
    if (made != LDAP_SUCCESS) return made;
    LDAPControl* controls[] = {policyRequest, nullptr};
    const int rc = ldap_passwd(handle, &user, nullptr, &newPassword, controls, nullptr, msgid);
    ldap_control_free(policyRequest);
    return rc;
  });
}
