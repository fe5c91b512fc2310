// DirectorySidRule: the SIDs of a directory realm's principals.
//
// An entry's SID is its objectSid (binary) where it has one, else its sambaSID (text), else a
// SID in the realm's own domain made from its POSIX id:
//
//   domain  S-1-5-21-X-Y-Z, X, Y, Z the first 12 bytes of SHA-256 over the 16 bytes of the
//           realm's ownId, read as three little-endian 32-bit numbers (the way SID bytes hold
//           sub-authorities); ownId survives re-adding a record, the realm id does not
//   user    RID 1000 + 2 * uidNumber
//   group   RID 1001 + 2 * gidNumber
//
// so the mapping is stable, reversible and never meets the system realm's S-1-22-... SIDs. An
// entry with neither a SID nor a usable POSIX id has no SID. Values; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "directory/directory_connection.h"
#include "framework/security/guid.h"
#include "framework/security/sid.h"

class DirectorySidRule {
 public:
  explicit DirectorySidRule(const QORGUID& ownId);

  const QORSID& domain() const { return domain_; }

  // The SID of an entry (see above); nothing when it has none. A malformed objectSid or
  // sambaSID counts as absent, never as some other SID.
  std::optional<QORSID> sidOf(const DirectoryEntry& entry, bool group) const;

  // What a SID of the own domain names: a user's uidNumber or a group's gidNumber. Nothing
  // for a SID outside the domain or a RID that the rule does not make.
  struct PosixId {
    bool group;
    uint32_t id;
  };
  std::optional<PosixId> posixIdOf(const QORSID& sid) const;
  bool inOwnDomain(const QORSID& sid) const;

  // The SID of a POSIX id; nothing when its RID would not fit 32 bits.
  std::optional<QORSID> posixSid(bool group, uint32_t id) const;

 private:
  QORSID domain_;
};

// A POSIX id written in an entry: decimal digits only, within 32 bits.
std::optional<uint32_t> parsePosixId(const std::string& text);
