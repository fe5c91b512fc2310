// The directory's id counter: POSIX ids that no two clients can both take.
//
// A check after the add (principal_add.cpp) cannot settle every interleaving of many adders on a
// server without a unique constraint: each sees the other's entry, or neither does, depending on
// when it looks. One entry per kind of id and range, directly under the base DN
// (cn=next-uidNumber-10000-2147483647,BASE; objectClass device and extensibleObject, both of
// slapd's core schema), holds the next id to hand out. It is under the base DN, not a container,
// so that every realm of the directory that hands out ids of a range shares its counter,
// whichever containers it adds to.
//
// Taking an id is one modify {delete N, add N+1}: the server makes it whole or not at all, and
// refuses it (noSuchAttribute) once another client has moved the counter past N, so exactly one
// client gets N. This works on every LDAP server, where Modify-Increment (RFC 4525) with the
// post-read control (RFC 4527) would need both features and a control to decode; the price is a
// read before each step and a retry after a lost race. A step whose answer was lost is taken as
// lost too (another client's step would read back the same), which at worst leaves an id out.
// A unique constraint on the ids (slapd's unique overlay checks the counter's values too)
// refuses a step to a value that an entry holds: a stale read, or an id of another tool.
#include <algorithm>

#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "directory/posix_ids.h"
#include "directory/record_attributes.h"
#include "framework/base/log.h"
#include "framework/base/string_util.h"

namespace {

using Op = DirectoryModification::Operation;

// Rounds of read and step: each one that fails saw another client take an id, so far more than
// the adds that could run at once.
constexpr int kCounterRounds = 200;

// Makes of the counter that may come to nothing visible before the login is taken to be one
// that may add it but not read it.
constexpr int kCounterMakes = 3;

// Another client moved the counter first (its old value is gone), or a unique constraint of the
// server refuses the counter a value that an entry holds, or the answer was lost: a step that
// is not ours, whatever became of it, since another client's step would read back the same.
bool lostRace(const DirectoryResult& r) {
  return r.status == DirectoryStatus::kNoSuchAttribute ||
         r.status == DirectoryStatus::kConstraintViolation ||
         r.status == DirectoryStatus::kAnswerLost || r.status == DirectoryStatus::kAnswerLate;
}

// The service login may not keep a counter here: refusals of its access, or of the classes the
// counter entry needs.
bool counterNotAllowed(const DirectoryResult& r) {
  return r.status == DirectoryStatus::kInsufficientAccess ||
         r.status == DirectoryStatus::kSchemaViolation;
}

}  // namespace

DirectoryResult QORAuthMDirectoryLocal::takeCountedId(const std::string& dn, bool group,
                                                      const PosixIdRange& range,
                                                      std::optional<uint32_t>* out) {
  out->reset();
  const std::string attribute = group ? "gidNumber" : "uidNumber";
  const std::string counterDn =
      newEntryDn("cn", idCounterName(attribute, range), server_->baseDn());
  uint32_t floor = range.first;
  int makes = 0;
  std::optional<uint32_t> refusedAt;  // a counter value whose step a constraint refused
  for (int round = 0; round < kCounterRounds; ++round) {
    std::optional<uint32_t> value;
    DirectoryResult r = readIdCounter(counterDn, attribute, &value);
    if (!r.ok()) return r;
    if (!value) {
      // Made (by us or another client) and still not seen: the login may add it but not read it.
      if (++makes > kCounterMakes) return refuseIdCounter(counterDn, r);
      r = makeIdCounter(counterDn, attribute, group, range);
      if (counterNotAllowed(r)) return refuseIdCounter(counterDn, r);
      if (!r.ok() && !lostRace(r) && r.status != DirectoryStatus::kEntryExists) return r;
      continue;
    }
    const uint32_t candidate = std::max(*value, floor);
    if (candidate > range.last) return noFreeId(group, range);
    r = server_->connection().modify(
        counterDn, {{Op::kDelete, attribute, {std::to_string(*value)}},
                    {Op::kAdd, attribute, {std::to_string(candidate + 1u)}}});
    if (counterNotAllowed(r)) return refuseIdCounter(counterDn, r);
    bool held = false;
    if (r.ok()) {
      // Entries made without the counter (another tool, or by hand) may hold the id.
      r = othersHoldId(dn, group, candidate, &held);
      if (!r.ok()) return r;
      if (!held) {
        *out = candidate;
        return r;
      }
    } else if (!lostRace(r)) {
      return r;
    }
    // A unique constraint refuses the counter a value that an entry holds: once after a stale
    // read (another client took that id meanwhile), twice at the same value when an entry of
    // another tool holds it. That one, and an id held, send the next step past the highest id
    // in use at once.
    const bool refusedTwice =
        r.status == DirectoryStatus::kConstraintViolation && refusedAt == *value;
    if (r.status == DirectoryStatus::kConstraintViolation) refusedAt = *value;
    if (!held) pauseAfterLostRace();
    if (held || refusedTwice) {
      std::vector<std::string> inUse;
      r = idsInUse(group, &inUse);
      if (!r.ok()) return r;
      const std::optional<uint32_t> next = nextPosixId(inUse, range, candidate);
      if (!next) return noFreeId(group, range);
      floor = std::max(floor, *next);
    }
  }
  return DirectoryResult::failure(
      DirectoryStatus::kConstraintViolation,
      "the id counter " + counterDn + " was moved by other clients in each of " +
          std::to_string(kCounterRounds) + " tries; try again");
}

DirectoryResult QORAuthMDirectoryLocal::readIdCounter(const std::string& counterDn,
                                                      const std::string& attribute,
                                                      std::optional<uint32_t>* value) {
  SearchRequest request;
  request.base = counterDn;
  request.scope = SearchScope::kBase;
  request.attributes = {attribute};
  std::vector<DirectoryEntry> entries;
  const DirectoryResult r = server_->search(request, &entries);
  value->reset();
  if (r.status == DirectoryStatus::kNoSuchObject || (r.ok() && entries.empty())) {
    return DirectoryResult::success();
  }
  if (!r.ok()) return r;
  *value = counterValue(entries.front().values(toLower(attribute)));
  if (*value) return r;
  return DirectoryResult::failure(
      DirectoryStatus::kFailed,
      "the id counter " + counterDn + " holds no single " + attribute +
          " value; remove the entry, and the next add makes it again from the ids in use");
}

// Starts after the highest id in use in the range. Another client that makes it at the same
// time makes one of the two adds fail with "entry exists", and both then read the same counter.
DirectoryResult QORAuthMDirectoryLocal::makeIdCounter(const std::string& counterDn,
                                                      const std::string& attribute, bool group,
                                                      const PosixIdRange& range) {
  std::vector<std::string> inUse;
  DirectoryResult r = idsInUse(group, &inUse);
  if (!r.ok()) return r;
  const std::optional<uint32_t> first = nextPosixId(inUse, range, 0);
  if (!first) return noFreeId(group, range);
  const std::string name = idCounterName(attribute, range);
  return server_->connection().add(
      counterDn,
      {{Op::kAdd, "objectClass", {"top", "device", "extensibleObject"}},
       {Op::kAdd, "cn", {name}},
       {Op::kAdd, attribute, {std::to_string(*first)}},
       {Op::kAdd, "description",
        {"the next " + attribute + " of " + std::to_string(range.first) + "-" +
         std::to_string(range.last) + " that qorauth gives a new " +
         (group ? "group" : "user")}}});
}

DirectoryResult QORAuthMDirectoryLocal::refuseIdCounter(const std::string& counterDn,
                                                        const DirectoryResult& why) {
  idCounterRefused_ = true;
  Log("Directory realm '%s': the service login cannot keep the id counter %s (%s); new POSIX "
      "ids are the next above those in use, checked after each add",
      realmName_.c_str(), counterDn.c_str(),
      why.text.empty() ? "it may add the entry but not read it" : why.text.c_str());
  return DirectoryResult::success();
}
