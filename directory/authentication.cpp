// Authentication and tokens of directory users. A password is checked by the directory itself:
// the user's entry is found with the service login, then a simple bind as that entry's DN on a
// connection of its own. A token carries the user's SID and the SIDs of every group the user
// belongs to, nested groups included.

#include <string>

#include "directory/directory_backend.h"
#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"

namespace {

int refused(const std::string& user, const std::string& realm, const char* why) {
  setErrorMessage("Authentication of %s in directory realm '%s' failed: %s", user.c_str(),
                  realm.c_str(), why);
  return qor_result::kAuthFailed;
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

  DirectoryResult r = prepare();
  std::vector<Found> found;
  if (r.ok()) r = findByName(user, true, false, &found);
  if (!r.ok()) return fail(r);
  // An unknown user is refused like a wrong password, so the answer does not tell which.
  if (found.empty()) return refused(user, realmName_, "invalid credentials");
  if (found.size() > 1)
    return refused(user, realmName_, "several directory entries have this name");

  r = server_->checkPassword(found.front().entry.dn, password, nullptr);
  if (r.status == DirectoryStatus::kInvalidCredentials) {
    return refused(user, realmName_, "invalid credentials");
  }
  // The server would bind the user for a password change only: no token for such a session.
  if (r.status == DirectoryStatus::kPasswordMustChange) {
    refused(user, realmName_,
            "the password must be changed: the directory allows nothing else since an "
            "administrator reset it");
    return qor_result::kPasswordMustChange;
  }
  if (!r.ok()) return fail(r);
  return buildToken(found.front(), token);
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
