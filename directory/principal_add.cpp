// addUser and addGroup: a new entry in the realm's container, with a POSIX id that no other
// principal of the directory holds.
#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "directory/posix_ids.h"
#include "directory/record_attributes.h"
#include "directory/search_filter.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/base/string_util.h"

namespace {

// Each round either adds the entry or sees another process take the id; far more rounds than
// the adds that could run at once.
constexpr int kIdRounds = 200;

const char* kindOf(bool group) { return group ? "group" : "user"; }

bool gives(const std::vector<DirectoryModification>& attributes, const std::string& lower) {
  for (const DirectoryModification& a : attributes) {
    if (toLower(a.attribute) == lower) return true;
  }
  return false;
}

}  // namespace

int QORAuthMDirectoryLocal::addUser(const QORSecurityPrincipal& user,
                                    const std::string& password) {
  return addPrincipal(user, false, password);
}

int QORAuthMDirectoryLocal::addGroup(const QORSecurityPrincipal& group) {
  return addPrincipal(group, true, std::string());
}

int QORAuthMDirectoryLocal::addPrincipal(const QORSecurityPrincipal& record, bool group,
                                         const std::string& password) {
  OperationScope operation(*this);
  int rc = checkName(record.name, kindOf(group));
  if (rc != qor_result::kOk) return rc;
  const std::string& name = record.name.name.get();
  const std::string what = std::string("cannot add ") + kindOf(group) + " '" + name + "'";
  std::vector<DirectoryModification> own;
  const SecretValuesWipe wipeOwn(&own);
  std::string problem;
  DirectoryResult r = prepare();
  if (!r.ok()) return fail(r);
  if (!recordChanges(schema(), group, record.attributes, true, &own, &problem)) {
    setErrorMessage("Directory realm '%s' %s: %s", realmName_.c_str(), what.c_str(),
                    problem.c_str());
    return qor_result::kFailed;
  }
  if (!group && schema().posixIds && !gives(own, "homedirectory") && !defaultHomeDirectory(name)) {
    setErrorMessage(
        "Directory realm '%s' %s: the name is not plain ASCII (letters, digits, '.', '_', '-'), "
        "so it makes no home directory; give one with --attr homeDirectory=PATH",
        realmName_.c_str(), what.c_str());
    return qor_result::kFailed;
  }
  // One name, one principal of its kind in the whole directory, wherever its entry lies.
  std::vector<Found> taken;
  r = findHolders(name, !group, group, &taken);
  if (!r.ok()) return fail(r);
  if (!taken.empty()) {
    return failChange(DirectoryResult::failure(DirectoryStatus::kEntryExists,
                                               "as " + taken.front().entry.dn),
                      what);
  }

  GroupLayout layout = GroupLayout::kPosixGroup;
  if (schema().profile == SchemaProfile::kActiveDirectory) {
    layout = GroupLayout::kActiveDirectory;
  } else if (schema().profile == SchemaProfile::kRfc2307bis) {
    layout = GroupLayout::kGroupOfNamesAndPosix;
  } else if (group && schema().profile == SchemaProfile::kRfc2307AndBis) {
    bool auxiliary = false;
    r = server_->posixGroupIsAuxiliary(&auxiliary);
    if (!r.ok()) return fail(r);
    if (auxiliary) layout = GroupLayout::kGroupOfNamesAndPosix;
  }
  const std::string rdn = group || schema().profile == SchemaProfile::kActiveDirectory
                              ? "cn"
                              : schema().userNameAttribute;
  const std::string dn =
      newEntryDn(rdn, name, group ? server_->groupsContainer() : server_->usersContainer());
  // Without the Password Modify operation the password goes into the new entry, which the
  // server hashes as it stores it.
  const bool passwordInEntry = !group && !password.empty() && !server_->offersPasswordModify();
  if (passwordInEntry) own.push_back({DirectoryModification::Operation::kAdd, "userPassword",
                                      {password}});

  const std::string idAttribute = group ? "gidNumber" : "uidNumber";
  const bool allocate = schema().posixIds && !gives(own, toLower(idAttribute));
  auto entryWith = [&](std::optional<uint32_t> id) {
    return group ? newGroupEntry(layout, name, id, own) : newUserEntry(schema(), name, id, own);
  };
  if (!allocate) {
    std::vector<DirectoryModification> entry = entryWith(std::nullopt);
    const SecretValuesWipe wipeEntry(&entry);
    r = server_->changes().add(dn, entry);
  } else {
    r = addWithNewId(dn, group, entryWith);
  }
  if (!r.ok()) return failChange(r, what);
  if (!group && !password.empty() && !passwordInEntry) {
    r = writePassword(dn, password);
    if (!r.ok()) return withdrawNewEntry(dn, r, what);
  }
  return qor_result::kOk;
}

// A new account without the password asked for is no account anybody wanted: it goes again, and
// the message says whether it did.
int QORAuthMDirectoryLocal::withdrawNewEntry(const std::string& dn,
                                             const DirectoryResult& passwordFailure,
                                             const std::string& what) {
  const DirectoryResult removed = server_->changes().remove(dn);
  if (removed.ok() && (passwordFailure.status == DirectoryStatus::kAnswerLost ||
                       passwordFailure.status == DirectoryStatus::kAnswerLate)) {
    // Whatever became of the password, the account is gone: nothing was added.
    setErrorMessage(
        "Directory realm '%s' %s: the directory's answer to setting its password was lost (%s); "
        "the new entry was removed again, so nothing was added",
        realmName_.c_str(), what.c_str(), passwordFailure.text.c_str());
    return qor_result::kNotImplemented;
  }
  const int rc = failChange(passwordFailure, what + " (password)");
  const std::string why = getErrorMessage();
  if (removed.ok()) {
    setErrorMessage("%s (the new entry was removed again)", why.c_str());
    return rc;
  }
  setErrorMessage("%s; the new entry %s is still there without it: %s", why.c_str(), dn.c_str(),
                  removed.text.c_str());
  return removed.status == DirectoryStatus::kAnswerLost ||
                 removed.status == DirectoryStatus::kAnswerLate
             ? qor_result::kChangeUncertain
             : rc;
}

// The candidate id comes from the directory's id counter (posix_id_counter.cpp), which no two
// clients take the same id from; without a counter it is the next above those in use. Either
// way the checks after it stay: an add that a unique constraint refuses for that id, or that
// finds an earlier entry holding it after the add (a tool that knows no counter), tries again.
DirectoryResult QORAuthMDirectoryLocal::addWithNewId(
    const std::string& dn, bool group,
    const std::function<std::vector<DirectoryModification>(std::optional<uint32_t>)>& entryWith) {
  const DirectoryPlacement& placement = server_->placement();
  const PosixIdRange range =
      (group ? placement.gidRange : placement.uidRange).value_or(defaultPosixIdRange());
  uint32_t tried = 0;
  for (int round = 0; round < kIdRounds; ++round) {
    std::optional<uint32_t> id;
    DirectoryResult r = candidateId(dn, group, range, tried, &id);
    if (!r.ok()) return r;
    std::vector<DirectoryModification> entry = entryWith(*id);
    r = server_->changes().add(dn, entry);
    wipeSecretValues(&entry);
    if (r.status == DirectoryStatus::kConstraintViolation) {
      bool others = false;
      DirectoryResult seen = othersHoldId(dn, group, *id, &others);
      if (!seen.ok()) return seen;
      if (!others) return r;  // some other constraint: not ours to work around
      tried = *id;
      pauseAfterLostRace();
      continue;
    }
    if (!r.ok()) return r;
    bool lost = false;
    r = othersHoldId(dn, group, *id, &lost);
    if (!r.ok()) return r;
    if (!lost) return r;
    r = server_->changes().remove(dn);
    if (!r.ok()) return r;
    tried = *id;
    pauseAfterLostRace();
  }
  return DirectoryResult::failure(DirectoryStatus::kConstraintViolation,
                                  "every POSIX id tried was taken by another add meanwhile");
}

DirectoryResult QORAuthMDirectoryLocal::candidateId(const std::string& dn, bool group,
                                                    const PosixIdRange& range, uint32_t tried,
                                                    std::optional<uint32_t>* out) {
  if (!idCounterRefused_) {
    DirectoryResult r = takeCountedId(dn, group, range, out);
    if (!r.ok() || *out) return r;
  }
  std::vector<std::string> inUse;
  DirectoryResult r = idsInUse(group, &inUse);
  if (!r.ok()) return r;
  *out = nextPosixId(inUse, range, tried);
  if (!*out) return noFreeId(group, range);
  return r;
}

DirectoryResult QORAuthMDirectoryLocal::noFreeId(bool group, const PosixIdRange& range) const {
  return DirectoryResult::failure(DirectoryStatus::kConstraintViolation,
                                  "no free " + std::string(group ? "gidNumber" : "uidNumber") +
                                      " in " + std::to_string(range.first) + "-" +
                                      std::to_string(range.last));
}

DirectoryResult QORAuthMDirectoryLocal::idsInUse(bool group, std::vector<std::string>* out) {
  const std::string attribute = group ? "gidnumber" : "uidnumber";
  SearchRequest request;
  request.base = server_->baseDn();
  request.filter = principalFilter(group, "(" + attribute + "=*)");
  request.attributes = {attribute};
  return server_->searchAll(request, [&](DirectoryEntry& e) {
    for (std::string& v : e.attributes[attribute]) out->push_back(std::move(v));
  });
}

// Whether an entry other than `dn` holds the id and keeps it: one made before `dn` (entryCSN,
// createTimestamp), or one of which that cannot be told. Before `dn` exists, any other holder.
DirectoryResult QORAuthMDirectoryLocal::othersHoldId(const std::string& dn, bool group,
                                                     uint32_t id, bool* out) {
  SearchRequest request;
  request.base = server_->baseDn();
  request.filter = principalFilter(
      group, equalityFilter(group ? "gidNumber" : "uidNumber", std::to_string(id)));
  request.attributes = {"entryCSN", "createTimestamp"};
  std::vector<DirectoryEntry> holders;
  DirectoryResult r = server_->search(request, &holders);
  if (!r.ok()) return r;
  const std::string own = canonicalDn(dn);
  const DirectoryEntry* mine = nullptr;
  for (const DirectoryEntry& e : holders) {
    if (canonicalDn(e.dn) == own) mine = &e;
  }
  *out = false;
  for (const DirectoryEntry& e : holders) {
    if (&e == mine) continue;
    if (mine == nullptr || !earlierEntry(mine->first("entrycsn"), mine->first("createtimestamp"),
                                         e.first("entrycsn"), e.first("createtimestamp"))) {
      *out = true;
    }
  }
  return r;
}
