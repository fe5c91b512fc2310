/*
 * Works out which SID a directory entry has and converts between POSIX ids and RIDs. The
 * constructor hashes the realm's id into a domain SID; judgeAny then prefers a stored SID, tests
 * it with mayClaim, and turns to posixSid when none is usable. posixIdOf undoes posixSid, so the
 * two must keep the same base RIDs and the same step of two. The free functions at the end check
 * the shape of a SID, and the domain tests rely on them.
 */
#include "directory/directory_sid.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

#include "directory/entry_view.h"

namespace {

constexpr uint64_t kNtAuthority = 5;
constexpr uint32_t kNonUniqueDomain = 21;
// Users take the even RIDs from 1000 and groups the odd ones from 1001, so a uidNumber and an
// equal gidNumber never share a SID. Changing either base changes the SIDs already derived from
// POSIX ids.
constexpr uint32_t kFirstUserRid = 1000;
constexpr uint32_t kFirstGroupRid = 1001;

// Shifts make the result independent of the host's byte order: the bytes 01 02 00 00 give 513.
// Each byte is widened to unsigned first, since a high byte shifted by 24 would not fit a signed
// int.
uint32_t littleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

DirectorySidRule::DirectorySidRule(const QORGUID& ownId) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), ownId.bytes().data(), ownId.bytes().size());
  domain_ = QORSID(kNtAuthority, {kNonUniqueDomain, littleEndian(&digest[0]),
                                  littleEndian(&digest[4]), littleEndian(&digest[8])});
}

// A stored value that is no SID counts as absent; a SID, of whatever domain, is judged.
template <class Entry>
DirectorySidRule::Judgement DirectorySidRule::judgeAny(const Entry& entry, bool group) const {
  std::optional<QORSID> stored;
  QORSID sid;
  const std::string_view binary = entry.first("objectsid");
  const std::string_view samba = entry.first("sambasid");
  // A malformed objectSid does not end the search: sambaSID is tried next, and the POSIX id last.
  if (!binary.empty() && sid.fromBinary(binary.data(), binary.size()) == 0 && sid.isValid()) {
    stored = sid;
  } else if (!samba.empty() && QORSID::fromString(std::string(samba), &sid) == 0 &&
             sid.isValid()) {
    stored = sid;
  }
  // A stored SID from a foreign domain ends here and does not fall back to the POSIX id. The SID
  // is returned along with the flag, so a caller of judge must test refused before using it, as
  // sidOf does.
  if (stored) return Judgement{stored, !mayClaim(*stored)};
  const std::optional<uint32_t> id = parsePosixId(entry.first(group ? "gidnumber" : "uidnumber"));
  if (!id) return Judgement{};
  return Judgement{posixSid(group, *id), false};
}

DirectorySidRule::Judgement DirectorySidRule::judge(const DirectoryEntry& entry,
                                                    bool group) const {
  return judgeAny(entry, group);
}

DirectorySidRule::Judgement DirectorySidRule::judge(const EntryView& entry, bool group) const {
  return judgeAny(entry, group);
}

std::optional<QORSID> DirectorySidRule::sidOf(const DirectoryEntry& entry, bool group) const {
  Judgement judged = judge(entry, group);
  if (judged.refused) return std::nullopt;
  return std::move(judged.sid);
}

bool DirectorySidRule::mayClaim(const QORSID& sid) const {
  return isAccountSidOf(sid, domain_) ||
         (directoryDomain_ && isAccountSidOf(sid, *directoryDomain_));
}

bool DirectorySidRule::inOwnDomain(const QORSID& sid) const {
  return isAccountSidOf(sid, domain_);
}

std::optional<DirectorySidRule::PosixId> DirectorySidRule::posixIdOf(const QORSID& sid) const {
  if (!inOwnDomain(sid)) return std::nullopt;
  // inOwnDomain has established that there are five sub-authorities, so back() exists and is the
  // RID.
  const uint32_t rid = sid.subAuthorities().back();
  if (rid < kFirstUserRid) return std::nullopt;
  // RID 1005 is 5 above the base, hence odd and a group, with id (1005 - 1001) / 2 = 2; RID 1004
  // is the user with id 2.
  const bool group = (rid - kFirstUserRid) % 2 == 1;
  return PosixId{group, (rid - (group ? kFirstGroupRid : kFirstUserRid)) / 2};
}

std::optional<QORSID> DirectorySidRule::posixSid(bool group, uint32_t id) const {
  // Computed in 64 bits so that a large id cannot wrap round to another principal's RID. The
  // largest id that fits is 2147483147, for users and groups alike; the next one gives no SID.
  const uint64_t rid = (group ? kFirstGroupRid : kFirstUserRid) + 2 * static_cast<uint64_t>(id);
  if (rid > UINT32_MAX) return std::nullopt;
  std::vector<uint32_t> sub = domain_.subAuthorities();
  sub.push_back(static_cast<uint32_t>(rid));
  return QORSID(domain_.authority(), std::move(sub));
}

bool isAccountDomainSid(const QORSID& sid) {
  const std::vector<uint32_t>& sub = sid.subAuthorities();
  return sid.isValid() && sid.authority() == kNtAuthority && sub.size() == 4 &&
         sub[0] == kNonUniqueDomain;
}

bool isAccountSid(const QORSID& sid) {
  const std::vector<uint32_t>& sub = sid.subAuthorities();
  return sid.isValid() && sid.authority() == kNtAuthority && sub.size() == 5 &&
         sub[0] == kNonUniqueDomain;
}

bool isAccountSidOf(const QORSID& sid, const QORSID& domain) {
  const std::vector<uint32_t>& own = domain.subAuthorities();
  const std::vector<uint32_t>& sub = sid.subAuthorities();
  // The shape checks must come before std::equal, which reads four elements of sub without knowing
  // its length.
  return isAccountDomainSid(domain) && isAccountSid(sid) && sid.authority() == domain.authority() &&
         std::equal(own.begin(), own.end(), sub.begin());
}

std::optional<uint32_t> parsePosixId(std::string_view text) {
  // Ten digits hold the largest 32-bit number, 4294967295, and cannot overflow the 64-bit sum
  // below. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}
