// The reply message of a request, read back into values for printing.
//
// Both output formats print from this view and from nothing else, so that what qorauth shows is
// exactly what the answer writers put into the reply (the layouts are those of the writers in
// framework/token.h, sid.h, auth_name.h, security_principal.h and realm_codec.h).
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/security/auth_name.h"
#include "framework/security/guid.h"
#include "framework/messages/message.h"
#include "framework/security/realm.h"
#include "framework/security/sid.h"
#include "framework/security/token.h"

struct PrincipalView {
  QORAuthName name;
  std::vector<QORAuthName> memberOf;
  std::vector<QORAuthName> memberGroups;
  std::vector<QORAuthName> memberUsers;
  // In the reply's order; objectSid values already as SID text.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

struct ReplyView {
  int result = 0;
  std::string message;    // what went wrong, for a failed request
  bool answered = false;  // the request handed an answer over

  std::optional<QORToken> token;    // 1944
  std::optional<QORSID> sid;        // 1911
  std::optional<QORAuthName> name;  // 2045
  std::optional<int64_t> type;      // 1007
  bool principalsAnswered = false;  // 1025 / 1029 (an empty set writes none)
  std::vector<PrincipalView> principals;
  bool realmsAnswered = false;  // 1960
  QORRealmList realms;
  std::optional<QORGUID> realmId;  // 1010
};

// Reads the answer elements of `answer` into *out (result and message are the caller's). 0, or
// -1 with *error when an element does not have the writers' layout.
int decodeAnswer(const QORMessage& answer, ReplyView* out, std::string* error);

// The text of a realm id: "system", "sql", "auto" for the well-known ones, else the GUID text.
std::string realmText(const QORGUID& id);
