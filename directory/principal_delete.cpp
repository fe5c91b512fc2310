// delUser and delGroup: the entries, and the member values that name them.
#include "directory/directory_backend.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"

int QORAuthMDirectoryLocal::delUser(const QORAuthNameSet& users) {
  return deletePrincipals(users, false);
}

int QORAuthMDirectoryLocal::delGroup(const QORAuthNameSet& groups) {
  return deletePrincipals(groups, true);
}

// Every name is found before anything is removed, so a name that is not there removes
// nothing. Then, per principal, the groups let go of it first and the entry goes last: a
// failure between the two leaves an entry without memberships, never a member value that
// names nothing.
int QORAuthMDirectoryLocal::deletePrincipals(const QORAuthNameSet& names, bool group) {
  OperationScope operation(*this);
  const char* kind = group ? "group" : "user";
  std::vector<Found> doomed;
  for (const QORAuthName& name : names) {
    int rc = checkName(name, kind);
    if (rc != qor_result::kOk) return rc;
    Found found;
    rc = findOne(name, group, &found);
    if (rc != qor_result::kOk) return rc;
    doomed.push_back(std::move(found));
  }
  for (const Found& found : doomed) {
    const std::string what = std::string("cannot remove ") + kind + " '" + nameOfEntry(found) + "'";
    DirectoryResult r = dropMemberValues(found, nullptr);
    if (r.ok()) r = server_->changes().remove(found.entry.dn);
    if (!r.ok()) return failChange(r, what);
  }
  return qor_result::kOk;
}
