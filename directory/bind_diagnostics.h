// What a directory's refusal says about the account, read from the two places servers put it:
// the password-policy response control of a bind (OpenLDAP's ppolicy overlay) and the text of a
// refused bind or change (Active Directory's "..., data 775, ..." codes, ppolicy's diagnostics of
// a refused password). The back end turns the verdicts into result codes and notices; an unknown
// account and a wrong password stay the same "invalid credentials", whatever the server says.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "directory/directory_connection.h"

enum class AccountVerdict {
  kInvalidCredentials,  // wrong password, or no such account (never told apart)
  kAccountLocked,
  kPasswordExpired,
  kAccountDisabled,     // disabled, or the account itself expired
  kLoginRestricted,     // not at this time, or not from this machine
  kMustChange,          // an administrator reset the password: only a change is allowed
};

// The reason of a refused user bind (status kInvalidCredentials or kPasswordMustChange): the
// policy answer first, then Active Directory's data code in the diagnostic text.
AccountVerdict refusedBindVerdict(const DirectoryResult& bind, const PasswordPolicyState& policy);

// Active Directory's data code in a bind refusal's text ("AcceptSecurityContext error, data
// 52e, v3839"), or -1 when the text carries none. Hexadecimal, as AD writes it.
long activeDirectoryDataCode(std::string_view diagnostic);

enum class PasswordRefusal { kNone, kTooShort, kInHistory, kTooYoung, kQuality, kUnchanged };

// Why the server's policy refused a new password, from the text of the refusal (a constraint
// violation): ppolicy's diagnostics and Active Directory's 52D. kNone when it does not say.
PasswordRefusal passwordRefusalOf(std::string_view diagnostic);

// For people: "it is too short for the directory's policy" ...; empty for kNone.
const char* passwordRefusalText(PasswordRefusal refusal);

// "3 days", "5 hours", "12 minutes", "40 seconds": the unit that keeps the figure at 2 or more,
// rounded to the nearest.
std::string durationText(long seconds);
