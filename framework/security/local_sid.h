// SIDs of principals of agent-managed environments.
//
// Encoding: S-1-9-<e0>-<e1>-<e2>-<e3>-<type>-<id>, where authority 9 is reserved for these SIDs,
// e0..e3 are the environment id's 16 bytes read as four big-endian 32-bit words, `type` is the
// principal type (1 user, 2 group, 3 second kind of user) and `id` the numeric id. It round-trips
// and cannot be taken for a Unix account SID (authority 22). A SID of any other form has the
// invalid environment id and principal type 0.
//
// Threads: a plain value; one writer at a time.
#pragma once

#include <cstdint>

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/security/sid.h"

class QOR_FRAMEWORK_API QORLocalSID {
 public:
  enum PrincipalType : int { kUnknown = 0, kUser = 1, kGroup = 2, kSecondUser = 3 };

  explicit QORLocalSID(const QORSID& sid);
  QORLocalSID(uint32_t id, int principalType, const QOREID& eid);

  const QORSID& getSID() const { return sid_; }
  const QOREID& getEID() const { return eid_; }
  int getPrincipalType() const { return type_; }
  uint32_t getId() const { return id_; }

 private:
  QORSID sid_;
  QOREID eid_;
  int type_ = kUnknown;
  uint32_t id_ = 0;
};
