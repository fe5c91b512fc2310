// editUser and editGroup: the record's attribute changes, a rename, a new password.
#include "directory/directory_backend.h"
#include "directory/bind_diagnostics.h"
#include "directory/distinguished_name.h"
#include "directory/record_attributes.h"
#include "directory/search_filter.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/base/string_util.h"
#include "framework/requests/login_notice.h"

int QORAuthMDirectoryLocal::editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
                                     const std::string& password) {
  return editPrincipal(user, record, false, &password);
}

int QORAuthMDirectoryLocal::editGroup(const QORAuthName& group,
                                      const QORSecurityPrincipal& record) {
  return editPrincipal(group, record, true, nullptr);
}

// In order: the attributes (on the entry as it is), the rename with the member values that
// name the principal, the password. Each step is one operation of the server; a step that
// fails ends the edit, and the steps before it stay made.
int QORAuthMDirectoryLocal::editPrincipal(const QORAuthName& name,
                                          const QORSecurityPrincipal& record, bool group,
                                          const std::string* password) {
  OperationScope operation(*this);
  const char* kind = group ? "group" : "user";
  int rc = checkName(name, kind);
  if (rc != qor_result::kOk) return rc;
  const std::string what = std::string("cannot change ") + kind + " '" + name.name.get() + "'";
  Found found;
  rc = findOne(name, group, &found);
  if (rc != qor_result::kOk) return rc;
  std::vector<DirectoryModification> changes;
  std::string problem;
  if (!recordChanges(schema(), group, record.attributes, false, &changes, &problem)) {
    setErrorMessage("Directory realm '%s' %s: %s", realmName_.c_str(), what.c_str(),
                    problem.c_str());
    return qor_result::kFailed;
  }
  const std::string& newName = record.name.name.get();
  const bool rename = !newName.empty() && newName != nameOfEntry(found);
  if (rename) {
    QORAuthName renamed = record.name;
    renamed.realmId = realmId_;
    rc = checkName(renamed, kind);
    if (rc != qor_result::kOk) return rc;
  }

  DirectoryResult r;
  if (!changes.empty()) {
    r = server_->changes().modify(found.entry.dn, changes);
    if (!r.ok()) return failChange(r, what);
  }
  if (rename) {
    rc = renamePrincipal(found, newName, what);
    if (rc != qor_result::kOk) return rc;
  }
  if (password != nullptr && !password->empty()) return setPassword(found, *password, what);
  return qor_result::kOk;
}

// A name that is the entry's RDN moves the entry (modrdn, the old value removed); another
// (Active Directory's sAMAccountName under a cn RDN) is replaced in place. Groups that name
// the principal by DN or by name are changed to the new one, so no member value dangles.
int QORAuthMDirectoryLocal::renamePrincipal(Found& found, const std::string& newName,
                                            const std::string& what) {
  std::vector<Found> taken;
  DirectoryResult r = findHolders(newName, !found.group, found.group, &taken);
  if (!r.ok()) return fail(r);
  for (const Found& t : taken) {
    if (canonicalDn(t.entry.dn) != canonicalDn(found.entry.dn)) {
      return failChange(
          DirectoryResult::failure(DirectoryStatus::kEntryExists, newName + " is " + t.entry.dn),
          what);
    }
  }
  const std::string nameAttribute =
      found.group ? schema().groupNameAttribute : schema().userNameAttribute;
  std::string rdnAttribute, rdnValue;
  Found renamed = found;
  if (firstRdn(found.entry.dn, &rdnAttribute, &rdnValue) && rdnAttribute == nameAttribute) {
    const std::string newRdn = rdnAttribute + "=" + escapeDnValue(newName);
    r = server_->changes().rename(found.entry.dn, newRdn);
    if (!r.ok()) return failChange(r, what);
    const size_t comma = parentSeparator(found.entry.dn);
    renamed.entry.dn =
        newRdn + (comma == std::string::npos ? std::string() : found.entry.dn.substr(comma));
  } else {
    r = server_->changes().modify(
        found.entry.dn, {{DirectoryModification::Operation::kReplace, nameAttribute, {newName}}});
    if (!r.ok()) return failChange(r, what);
  }
  renamed.entry.attributes[nameAttribute] = {newName};
  r = dropMemberValues(found, &renamed);
  if (!r.ok()) return failChange(r, what + " (renamed; updating its groups)");
  return qor_result::kOk;
}

// Through the server: the Password Modify operation where the server offers it, which hashes
// by the server's policy; else a replace of userPassword, which the server hashes as it
// stores it. The password is never part of a message.
DirectoryResult QORAuthMDirectoryLocal::writePassword(const std::string& dn,
                                                      const std::string& password) {
  if (server_->offersPasswordModify()) return server_->changes().changePassword(dn, password);
  std::vector<DirectoryModification> change = {
      {DirectoryModification::Operation::kReplace, "userPassword", {password}}};
  const SecretValuesWipe wipe(&change);
  return server_->changes().modify(dn, change);
}

int QORAuthMDirectoryLocal::setPassword(const Found& user, const std::string& password,
                                        const std::string& what) {
  const DirectoryResult r = writePassword(user.entry.dn, password);
  if (r.ok()) return qor_result::kOk;
  // The server's password policy says why in its words; the user is told in ours.
  const PasswordRefusal refusal = r.status == DirectoryStatus::kConstraintViolation
                                      ? passwordRefusalOf(r.text)
                                      : PasswordRefusal::kNone;
  if (refusal == PasswordRefusal::kNone) return failChange(r, what + " (password)");
  const char* why = passwordRefusalText(refusal);
  setErrorMessage("Directory realm '%s' %s: the directory refuses the new password: %s (%s)",
                  realmName_.c_str(), what.c_str(), why, r.text.c_str());
  QORLoginNotice notice;
  notice.state = "passwordRefused";
  notice.text = why;
  setLoginNotice(std::move(notice));
  return qor_result::kConstraintViolation;
}
