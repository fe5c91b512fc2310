// What the changes of principals share: the refusals of the server as codes and texts, the
// checks of names before the server is asked, and the member values that name a principal.
#include <algorithm>

#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "directory/record_attributes.h"
#include "directory/search_filter.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"

namespace {

bool holdsControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

int QORAuthMDirectoryLocal::failChange(const DirectoryResult& r, const std::string& what) {
  const char* realm = realmName_.c_str();
  const char* asked = what.c_str();
  const char* text = r.text.c_str();
  switch (r.status) {
    case DirectoryStatus::kEntryExists:
      setErrorMessage("Directory realm '%s' %s: the entry exists already (%s)", realm, asked,
                      text);
      return qor_result::kEntryExists;
    case DirectoryStatus::kNoSuchObject:
      setErrorMessage("Directory realm '%s' %s: no such entry or container (%s)", realm, asked,
                      text);
      return qor_result::kNoSuchEntry;
    case DirectoryStatus::kConstraintViolation:
      setErrorMessage("Directory realm '%s' %s: a constraint of the directory refuses a value (%s)",
                      realm, asked, text);
      return qor_result::kConstraintViolation;
    case DirectoryStatus::kSchemaViolation:
      setErrorMessage("Directory realm '%s' %s: the directory's schema refuses the change (%s)",
                      realm, asked, text);
      return qor_result::kSchemaViolation;
    case DirectoryStatus::kInsufficientAccess:
      setErrorMessage(
          "Directory realm '%s' %s: insufficient access: the service login %s may not make this "
          "change (%s)",
          realm, asked, bindDn_.empty() ? "(anonymous)" : bindDn_.c_str(), text);
      return qor_result::kInsufficientAccess;
    case DirectoryStatus::kNoSuchAttribute:
    case DirectoryStatus::kValueExists:
      setErrorMessage("Directory realm '%s' %s: %s", realm, asked, text);
      return qor_result::kConstraintViolation;
    case DirectoryStatus::kAnswerLost:
    case DirectoryStatus::kAnswerLate:
      setErrorMessage(
          "Directory realm '%s' %s for certain: the directory's answer was lost, and the change "
          "may have been made (%s); look at that entry before trying again",
          realm, asked, text);
      return qor_result::kChangeUncertain;
    default:
      break;
  }
  return fail(r);
}

// Names are checked here, before the server is asked: an empty one would make a DN of the
// container itself, and a control character has no place in a name.
int QORAuthMDirectoryLocal::checkName(const QORAuthName& name, const char* kind) {
  const std::string& text = name.name.get();
  if (text.empty()) {
    setErrorMessage("Directory realm '%s': the %s name is empty", realmName_.c_str(), kind);
    return qor_result::kFailed;
  }
  if (holdsControl(text)) {
    setErrorMessage("Directory realm '%s': the %s name holds a control character",
                    realmName_.c_str(), kind);
    return qor_result::kFailed;
  }
  if (name.realmId.isValid() && name.realmId != realmId_) {
    setErrorMessage("Directory realm '%s': %s belongs to realm %s, not to this one",
                    realmName_.c_str(), text.c_str(), name.realmId.toString().c_str());
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}

int QORAuthMDirectoryLocal::findOne(const QORAuthName& name, bool group, Found* out) {
  std::vector<Found> found;
  DirectoryResult r = prepare();
  if (r.ok()) r = findByName(name.name.get(), !group, group, &found);
  if (!r.ok()) return fail(r);
  if (found.empty()) {
    setErrorMessage("Cannot find principal %s.", name.name.get().c_str());
    return qor_result::kNotFound;
  }
  *out = std::move(found.front());
  return qor_result::kOk;
}

// One search for the groups whose member values name the principal (its DN in member or
// uniqueMember; a user's name in memberUid), then one modify per group. A groupOfNames keeps
// the placeholder when its last member goes, since its schema needs one.
DirectoryResult QORAuthMDirectoryLocal::dropMemberValues(const Found& principal,
                                                         const Found* renamedTo) {
  const std::vector<std::string> conditions = schema().memberConditions(
      principal.entry.dn, principal.group ? std::string() : nameOfEntry(principal));
  if (conditions.empty()) return DirectoryResult::success();

  SearchRequest request;
  request.base = server_->baseDn();
  request.filter = principalFilter(true, anyOf(conditions));
  request.attributes = schema().principalAttributes(true);
  std::vector<DirectoryEntry> groups;
  DirectoryResult r = server_->searchAll(request, [&](DirectoryEntry& e) {
    groups.push_back(std::move(e));
  });
  if (!r.ok()) return r;

  for (const DirectoryEntry& group : groups) {
    std::vector<DirectoryModification> changes;
    memberRemoval(group, principal, renamedTo, &changes);
    if (changes.empty()) continue;
    r = server_->changes().modify(group.dn, changes);
    // Another process removed the value meanwhile: what was asked holds.
    if (!r.ok() && r.status != DirectoryStatus::kNoSuchAttribute) return r;
  }
  return DirectoryResult::success();
}
