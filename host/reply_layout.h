// The reply message of a request as the output writers read it: where each answer stands and
// what its elements hold, read in place (no copy of the answer is made).
//
// The layouts are those of the framework's answer writers (framework/security: token.h,
// sid.h, auth_name.h, security_principal.h, realm_codec.h). checkAnswer looks the whole answer
// over once before anything is printed, so that a writer never stops half-way through.
//
// Threads: plain functions over a message that nobody changes meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "framework/messages/message.h"
#include "framework/requests/login_notice.h"
#include "framework/security/realm.h"
#include "host/cache_note.h"

// What a command's output is made of.
struct ReplyToPrint {
  int result = 0;
  std::string message;  // what went wrong, for a failed request
  const QORMessage* answer = nullptr;  // the reply, when the request handed one over
  QORLoginNotice notice;  // what the realm said about the account, if anything
  // The realms of a realms-list answer, read by their codecs (checkAnswer fills it).
  QORRealmList realms;
  CacheNote cache;
};

// The parts of a principal name element (1040 name, 1041 domain, 1042 realm id); a part that
// the element does not carry is empty.
struct NameParts {
  std::string_view name;
  std::string_view domain;
  std::string_view realmId;  // GUID text
};
NameParts nameParts(const QORMessageNode& name);

// Element `tag` below the reply's root, or null.
const QORMessageNode* answerElement(const ReplyToPrint& reply, uint32_t tag);

// 0 when every answer element of the reply has the writers' layout; -1 and *error otherwise.
int checkAnswer(ReplyToPrint* reply, std::string* error);

// An attribute value as it is shown: objectSid values (SID bytes) as SID text, every other
// value as it is.
std::string_view attributeText(std::string_view attribute, std::string_view value,
                               std::string* scratch);

// The text of a realm id: "system", "sql", "auto" for the well-known ones, else the GUID text.
std::string realmText(std::string_view id);
