// Security identifiers in the binary layout of Windows SIDs, so that the bytes of an objectSid
// attribute mean the same to directory tools:
//
//   byte 0      revision (1)
//   byte 1      number of sub-authorities (0..15)
//   bytes 2-7   identifier authority, 48-bit big-endian
//   then        each sub-authority, 32-bit little-endian
//
// Text form "S-1-<authority>-<sub>-<sub>...": the authority in decimal (below 2^32) or as 0x
// followed by 12 hex digits, each sub-authority in decimal. Unix accounts are S-1-22-1-<uid>
// (users) and S-1-22-2-<gid> (groups), as Samba writes them.
//
// Well-known SIDs by kind number (createWellKnownSID / isWellKnownSID); the table in sid.cpp is
// the one place that says which SID each kind is:
//   1  S-1-1-0        everyone
//   2  S-1-2-0        local
//   3  S-1-5-11       authenticated users
//   4  S-1-5-18       the agent itself (local system): the privileged token's user
//   9  S-1-5-32-545   users: well-known group of environment users of principal type 1
//   10 S-1-5-32-546   guests: well-known group of environment users of principal type 3
//
// Threads: a plain value; one writer at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/base/export.h"

class QORMessageIterator;

class QOR_FRAMEWORK_API QORSID {
 public:
  static constexpr int kMaxSubAuthorities = 15;
  static constexpr uint64_t kMaxAuthority = 0xFFFFFFFFFFFFull;
  // Bytes of the longest binary form: an 8-byte header and 4 bytes per sub-authority.
  static constexpr size_t kMaxBinaryLength = 8 + 4 * kMaxSubAuthorities;

  // The empty SID: no authority, no sub-authorities; not valid.
  QORSID() = default;
  QORSID(uint64_t authority, std::vector<uint32_t> subAuthorities);

  // A SID with a revision and at most 15 sub-authorities and an authority below 2^48.
  bool isValid() const;

  // The binary form (empty for an invalid SID).
  std::string toBinary() const;
  // The binary form into `out` (room for `size` bytes), for callers that must not allocate;
  // answers its length, or 0 (nothing written) for an invalid SID or too small a buffer.
  size_t toBinary(uint8_t* out, size_t size) const;
  // The same for the SID of `authority` and the `count` sub-authorities at `subAuthorities`,
  // without a SID made first (a listing writes one per record, and a SID is a heap block).
  static size_t toBinary(uint64_t authority, const uint32_t* subAuthorities, size_t count,
                         uint8_t* out, size_t size);
  // Sets the SID from `length` bytes at `data`; length 0 means the SID's own length as its
  // header says. 0 on success; -1 (and the SID unchanged) for bytes that are truncated, longer
  // than the header says (when a length is given), of another revision, or that claim more
  // than 15 sub-authorities.
  int fromBinary(const void* data, size_t length);

  std::string toString() const;
  // 0 on success; -1 (and *out untouched) for malformed text.
  static int fromString(const std::string& text, QORSID* out);

  static QORSID createWellKnownSID(int kind);  // the empty SID for an unknown kind
  bool isWellKnownSID(int kind) const;

  uint64_t authority() const { return authority_; }
  const std::vector<uint32_t>& subAuthorities() const { return sub_; }

  bool operator==(const QORSID& o) const { return authority_ == o.authority_ && sub_ == o.sub_; }
  bool operator!=(const QORSID& o) const { return !(*this == o); }
  // Orders SID sets: authority, then sub-authorities lexicographically.
  bool operator<(const QORSID& o) const;

  // Writes the SID (text form, element type "sid") as a new child `tag` of the current element.
  struct QOR_FRAMEWORK_API Writer {
    static int write(QORMessageIterator& it, uint32_t tag, const QORSID& value);
  };
  // Reads a SID from the current element (type "sid"); 0 on success.
  struct QOR_FRAMEWORK_API Reader {
    static int read(const QORMessageIterator& it, QORSID* out);
  };

 private:
  uint8_t revision_ = 1;
  uint64_t authority_ = 0;
  std::vector<uint32_t> sub_;
};
