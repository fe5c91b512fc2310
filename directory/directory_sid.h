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
// entry with neither a SID nor a usable POSIX id has no SID.
//
// A directory answers only for SIDs of its own domains: a stored SID (objectSid, sambaSID)
// counts when it is an account SID S-1-5-21-X-Y-Z-RID of the realm's own domain or of the
// directory's domain (x-domain-sid, else the objectSid of the naming context, as Active
// Directory keeps its domain's SID there). Any other stored SID - the agent's S-1-5-18, the
// built-in groups S-1-5-32-..., the system realm's S-1-22-..., another domain's - refuses the
// entry: it is no principal of the realm at all, so it can never put a SID of the agent, of the
// machine or of another realm into a token. A value: its const members are safe for concurrent
// use; setDirectoryDomain wants the rule to itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "directory/directory_connection.h"
#include "framework/security/guid.h"
#include "framework/security/sid.h"

class EntryView;

class DirectorySidRule {
 public:
  explicit DirectorySidRule(const QORGUID& ownId);

  const QORSID& domain() const { return domain_; }

  // The directory's own domain (DirectoryServer::domainSid()); nothing: the directory names
  // none, and only stored SIDs of the realm's own domain count.
  void setDirectoryDomain(std::optional<QORSID> domain) { directoryDomain_ = std::move(domain); }
  const std::optional<QORSID>& directoryDomain() const { return directoryDomain_; }

  // What the rule makes of an entry: its SID (none when it has neither a stored SID nor a
  // usable POSIX id), and whether that SID is a stored one outside the realm's domains, which
  // refuses the entry. A malformed objectSid or sambaSID counts as absent, never as some other
  // SID.
  struct Judgement {
    std::optional<QORSID> sid;
    bool refused = false;
  };
  Judgement judge(const DirectoryEntry& entry, bool group) const;
  Judgement judge(const EntryView& entry, bool group) const;
  // The SID of an entry that is not refused; nothing for one without a SID or a refused one.
  std::optional<QORSID> sidOf(const DirectoryEntry& entry, bool group) const;

  // Whether a SID may come from this directory at all: an account SID of the own domain or of
  // the directory's.
  bool mayClaim(const QORSID& sid) const;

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
  template <class Entry>
  Judgement judgeAny(const Entry& entry, bool group) const;

  QORSID domain_;
  std::optional<QORSID> directoryDomain_;
};

// Whether a SID is an account domain's SID S-1-5-21-X-Y-Z (what x-domain-sid and a naming
// context's objectSid must be), and whether it is an account SID of such a domain,
// S-1-5-21-X-Y-Z-RID.
bool isAccountDomainSid(const QORSID& sid);
bool isAccountSid(const QORSID& sid);
// Whether `sid` is an account SID of `domain`.
bool isAccountSidOf(const QORSID& sid, const QORSID& domain);

// A POSIX id written in an entry: decimal digits only, within 32 bits.
std::optional<uint32_t> parsePosixId(std::string_view text);
