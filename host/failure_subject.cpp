/*
 * Picks the argument a command was about and appends it to a not-found error that lacks it. Other
 * results pass through unchanged.
 */
#include "host/failure_subject.h"

#include "framework/base/result_codes.h"

std::string requestSubject(const Options& o) {
  // Without a default label, a compiler's switch warning can point out a new command not placed
  // here.
  switch (o.command) {
    case Command::kAuthenticate:
    case Command::kSid:
    case Command::kUsers:
    case Command::kGroups:
    case Command::kUserAdd:
    case Command::kUserEdit:
    case Command::kGroupAdd:
    case Command::kGroupEdit:
    case Command::kGroupAddMember:
    case Command::kGroupDelMember:
      if (o.name.empty()) return std::string();
      // Domain EXAMPLE and name ann give EXAMPLE\ann; without a domain, just ann.
      return o.domain.isPresent() ? o.domain.get() + "\\" + o.name : o.name;
    case Command::kName:
    case Command::kToken:
      return o.sid.toString();
    case Command::kRealmsSet:
    case Command::kRealmsDel:
      return o.realmToChange.toString();
    case Command::kRealmsList:
    case Command::kPlugins:
    case Command::kCacheList:
    case Command::kCacheFlush:
    case Command::kFaillock:
    case Command::kRealmsAdd:
    case Command::kUserDel:
    case Command::kGroupDel:
      break;
  }
  return std::string();
}

std::string withSubject(const Options& options, int result, const std::string& text) {
  if (result != qor_result::kNotFound && result != qor_result::kRealmNotFound) return text;
  const std::string subject = requestSubject(options);
  // The whole subject is searched for, case-sensitively: a text naming only ann still gets ":
  // EXAMPLE\ann" added.
  if (subject.empty() || text.find(subject) != std::string::npos) return text;
  return text + ": " + subject;
}
