// A login whose directory entry and token the service's cache already holds, offered to the
// realm's back end for the authentications of one request on this thread: with it the back end
// asks the directory only for the bind as that entry, and answers the kept token when the
// directory accepts the password. The back end says what it made of the offer, and after a
// login that found the entry itself, which entry it bound as, so that the cache can keep it.
//
// The offer never stands in for the directory's word on the password: the bind is always
// asked. An entry refused at the bind is looked up again before the refusal stands, since a
// bind as an entry that is gone is refused like a wrong password.
//
// Threads: per thread, like the login notice: each request runs on one thread from start to
// end; a KnownLoginScope sets the offers for its length and clears all at its end.
#pragma once

#include <string>
#include <vector>

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/security/token.h"

struct QOR_FRAMEWORK_API QORKnownLogin {
  QORGUID realmId;
  std::string name;  // the login name it is of, in lower case
  std::string dn;    // the entry that an earlier login of the name bound as
  QORToken token;    // the token that login answered
};

// What the back end of a realm made of its offer, and of a login that found its own entry.
struct QOR_FRAMEWORK_API QORKnownLoginReport {
  QORGUID realmId;
  bool boundKnown = false;  // the directory took the password at the offered entry
  bool stale = false;       // the offered entry is no longer the name's entry
  std::string boundDn;      // a login that found the entry: the one it bound as
};

class QOR_FRAMEWORK_API QORKnownLoginScope {
 public:
  explicit QORKnownLoginScope(std::vector<QORKnownLogin> offers);
  ~QORKnownLoginScope();
  QORKnownLoginScope(const QORKnownLoginScope&) = delete;
  QORKnownLoginScope& operator=(const QORKnownLoginScope&) = delete;

  // What the back ends reported while the scope lasted, one per realm that reported.
  const std::vector<QORKnownLoginReport>& reports() const;
};

// The back end's side. The offer of `realmId` for the login name `name` (compared ignoring
// ASCII case), or null.
QOR_FRAMEWORK_API const QORKnownLogin* knownLoginFor(const QORGUID& realmId,
                                                     const std::string& name);
// Reports of the realm's back end; nothing outside a scope.
QOR_FRAMEWORK_API void reportKnownLoginBound(const QORGUID& realmId);
QOR_FRAMEWORK_API void reportKnownLoginStale(const QORGUID& realmId);
QOR_FRAMEWORK_API void reportLoginEntry(const QORGUID& realmId, const std::string& dn);
