// Security tokens: who a caller is (user SID, group SIDs, name). Each thread has a current
// token; QORTokenHolder switches it for a scope.
//
// Threads: the current token is per thread (thread_local); the agent's token is made once
// under the static guard and never changed.
#pragma once

#include <cstdint>
#include <set>

#include "framework/security/auth_name.h"
#include "framework/base/export.h"
#include "framework/security/sid.h"

class QORMessageIterator;

class QOR_FRAMEWORK_API QORToken {
 public:
  QORSID userSid;
  std::set<QORSID> groupSids;
  QORAuthName name;

  // The agent's own token: user SID the well-known SID of kind 4, no groups.
  static const QORToken& getAgentToken();
  // The current token of the calling thread (an empty token until one is made current).
  static const QORToken& getCurrent();
  // Makes `token` the current token of the calling thread (the host does this per client).
  static void setCurrent(const QORToken& token);

  bool operator==(const QORToken& o) const {
    return userSid == o.userSid && groupSids == o.groupSids && name == o.name;
  }

  // Writes the token as a new child `tag`: 1050 user SID, 1051 holding one 1052 per group SID,
  // 1053 the name.
  struct QOR_FRAMEWORK_API Writer {
    static int write(QORMessageIterator& it, uint32_t tag, const QORToken& value);
  };
  // Reads what the writer wrote, at the token's element; -1 (out untouched) for an element
  // without a valid user SID, with a group that is no SID, or without a name.
  struct QOR_FRAMEWORK_API Reader {
    static int read(const QORMessageIterator& it, QORToken* out);
  };
};

// Makes a token current for its lifetime; the previous token is current again on every exit
// path, exceptions included.
class QOR_FRAMEWORK_API QORTokenHolder {
 public:
  explicit QORTokenHolder(const QORToken& token);
  ~QORTokenHolder();
  QORTokenHolder(const QORTokenHolder&) = delete;
  QORTokenHolder& operator=(const QORTokenHolder&) = delete;

 private:
  QORToken previous_;
};
