// Authentication and tokens of directory users. A password is checked by the directory itself:
// the user's entry is found with the service login, then a simple bind as that entry's DN on a
// connection of its own. A token carries the user's SID and the SIDs of every group the user
// belongs to, nested groups included. A login that the service's cache already knows
// (framework/requests/known_login.h) asks only for the bind as the known entry.

#include <optional>
#include <string>
#include <vector>

#include "directory/bind_diagnostics.h"
#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/requests/known_login.h"
#include "framework/requests/login_notice.h"

namespace {

int refused(const std::string& user, const std::string& realm, const char* why) {
  setErrorMessage("Authentication of %s in directory realm '%s' failed: %s", user.c_str(),
                  realm.c_str(), why);
  return qor_result::kAuthFailed;
}

void notify(const char* state, std::string text, int graceLoginsLeft = -1,
            long secondsBeforeExpiry = -1) {
  QORLoginNotice notice;
  notice.state = state;
  notice.text = std::move(text);
  notice.graceLoginsLeft = graceLoginsLeft;
  notice.secondsBeforeExpiry = secondsBeforeExpiry;
  setLoginNotice(std::move(notice));
}

// A refusal by the state of the account: its own code and words, and the notice that says it.
// These come only when the server decided on the account, never for an unknown name.
int refusedByAccount(const std::string& user, const std::string& realm, AccountVerdict verdict) {
  struct Reason {
    AccountVerdict verdict;
    int code;
    const char* state;
    const char* text;
  };
  static const Reason kReasons[] = {
      {AccountVerdict::kAccountLocked, qor_result::kAccountLocked, "accountLocked",
       "the directory has locked the account"},
      {AccountVerdict::kPasswordExpired, qor_result::kPasswordExpired, "passwordExpired",
       "the password has expired"},
      {AccountVerdict::kAccountDisabled, qor_result::kAccountDisabled, "accountDisabled",
       "the account is disabled or has expired"},
      {AccountVerdict::kLoginRestricted, qor_result::kLoginRestricted, "loginRestricted",
       "the account may not log in at this time or from this machine"},
      {AccountVerdict::kMustChange, qor_result::kPasswordMustChange, "mustChange",
       "the password must be changed: the directory allows nothing else since an "
       "administrator reset it"},
  };
  for (const Reason& r : kReasons) {
    if (r.verdict != verdict) continue;
    refused(user, realm, r.text);
    notify(r.state, r.text);
    return r.code;
  }
  return refused(user, realm, "invalid credentials");
}

// What goes with a login that the server let in: grace logins left on an expired password, or
// how soon the password expires.
void noteWarning(const PasswordPolicyState& policy) {
  if (!policy.answered) return;
  if (policy.graceLoginsLeft >= 0) {
    const int left = policy.graceLoginsLeft;
    notify("graceLogins",
           std::to_string(left) + (left == 1 ? " grace login" : " grace logins") +
               " left: the password has expired, change it now",
           left);
  } else if (policy.secondsBeforeExpiry >= 0) {
    notify("expiring", "password expires in " + durationText(policy.secondsBeforeExpiry), -1,
           policy.secondsBeforeExpiry);
  }
}

}  // namespace

int QORAuthMDirectoryLocal::buildToken(const Found& user, QORToken* token) {
  const std::optional<QORSID> sid = sidOf(user);
  const std::string name = nameOfEntry(user);
  if (!sid) {
    setErrorMessage("%s of directory realm '%s' has no SID (no objectSid, sambaSID or uidNumber)",
                    name.c_str(), realmName_.c_str());
    return qor_result::kNotFound;
  }
  GroupIndex groups;
  DirectoryResult r = groupsOf(user, &groups);
  if (!r.ok()) return fail(r);
  QORToken built;
  built.userSid = *sid;
  for (const GroupRecord& g : groups.groups()) {
    if (g.sid) built.groupSids.insert(*g.sid);
  }
  // An Active Directory user's primary group is named by its RID alone and lists no members.
  if (const std::optional<QORSID> primary = memberKeyOf(user).primaryGroupSid) {
    built.groupSids.insert(*primary);
  }
  built.name = nameOf(name);
  *token = std::move(built);
  return qor_result::kOk;
}

// With a known entry: the bind as that entry alone, and its kept token when the directory
// takes the password. A refused bind stands only when the name still finds that entry: a bind
// as an entry that is gone (or moved) is refused like a wrong password, so the name is looked
// up, and a login of the entry found instead goes on as if nothing was known (its one bind is
// as another entry, so no entry counts the password twice). None: go on with a full login,
// `found` holding the entries that the name found when it was looked up.
std::optional<int> QORAuthMDirectoryLocal::authenticateKnown(const QORKnownLogin& known,
                                                             const std::string& user,
                                                             const std::string& password,
                                                             QORToken* token,
                                                             std::vector<Found>* found) {
  PasswordPolicyState policy;
  DirectoryResult r = server_->checkPassword(known.dn, password, &policy);
  if (r.ok()) {
    *token = known.token;
    reportKnownLoginBound(realmId_);
    noteWarning(policy);
    return qor_result::kOk;
  }
  const bool refusedBind = r.status == DirectoryStatus::kInvalidCredentials ||
                           r.status == DirectoryStatus::kPasswordMustChange ||
                           r.status == DirectoryStatus::kNoSuchObject;
  if (!refusedBind) return fail(r);
  DirectoryResult looked = prepare();
  if (looked.ok()) looked = findByName(user, true, false, found);
  if (!looked.ok()) return fail(looked);
  if (found->size() == 1 &&
      canonicalDn(found->front().entry.dn) == canonicalDn(known.dn) &&
      r.status != DirectoryStatus::kNoSuchObject) {
    return refusedByAccount(user, realmName_, refusedBindVerdict(r, policy));
  }
  reportKnownLoginStale(realmId_);
  return std::nullopt;
}

int QORAuthMDirectoryLocal::authenticate(QORToken* token, const QORAuthName& name,
                                         const std::string& password) {
  if (!QOR_ASSERT(token != nullptr) || !QOR_ASSERT(pool_)) return invalidArgument();
  OperationScope operation(*this);
  const std::string& user = name.name.get();
  if (user.empty() || user.find('\0') != std::string::npos) {
    setErrorMessage("Invalid account name");
    return qor_result::kAuthFailed;
  }
  // An empty password would make the bind unauthenticated, which servers accept as anonymous.
  if (password.empty()) return refused(user, realmName_, "an empty password is refused");

  std::vector<Found> found;
  bool looked = false;
  if (const QORKnownLogin* known = knownLoginFor(realmId_, user)) {
    const std::optional<int> answered = authenticateKnown(*known, user, password, token, &found);
    if (answered) return *answered;
    looked = true;
  }
  if (!looked) {
    DirectoryResult r = prepare();
    if (r.ok()) r = findByName(user, true, false, &found);
    if (!r.ok()) return fail(r);
  }
  // An unknown user is refused like a wrong password, so the answer does not tell which.
  if (found.empty()) return refused(user, realmName_, "invalid credentials");
  if (found.size() > 1)
    return refused(user, realmName_, "several directory entries have this name");

  PasswordPolicyState policy;
  DirectoryResult r = server_->checkPassword(found.front().entry.dn, password, &policy);
  // A session for a password change only (must change) gets no token either.
  if (r.status == DirectoryStatus::kInvalidCredentials ||
      r.status == DirectoryStatus::kPasswordMustChange) {
    return refusedByAccount(user, realmName_, refusedBindVerdict(r, policy));
  }
  if (!r.ok()) return fail(r);
  const int built = buildToken(found.front(), token);
  if (built == qor_result::kOk) {
    noteWarning(policy);
    reportLoginEntry(realmId_, found.front().entry.dn);
  }
  return built;
}

int QORAuthMDirectoryLocal::createToken(QORToken* token, const QORSID& sid) {
  if (!QOR_ASSERT(token != nullptr) || !QOR_ASSERT(pool_)) return invalidArgument();
  OperationScope operation(*this);
  DirectoryResult r = prepare();
  std::vector<Found> found;
  if (r.ok()) r = findBySid(sid, &found);
  if (!r.ok()) return fail(r);
  if (found.empty()) {
    setErrorMessage("User/group is not found");
    return qor_result::kNotFound;
  }
  if (found.front().group) {
    setErrorMessage("invalid sid");
    return qor_result::kAuthFailed;
  }
  return buildToken(found.front(), token);
}
