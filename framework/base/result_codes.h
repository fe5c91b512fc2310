// The result codes of the engine's operations, named. Every operation still answers a plain
// `int` (callers and the request machinery pass codes on as numbers); these names are what the
// code writes instead of bare numbers. A code's text, where it has a fixed one, is set with
// setErrorMessage beside the return.
#pragma once

namespace qor_result {

enum Code : int {
  kOk = 0,
  // Invalid argument, a failed configuration reload or save, a refused registration, an
  // attempt to add the system realm. Also the generic failure of internal steps.
  kFailed = -1,
  // An operating-system authentication failed (wrong password, account refused); also
  // "invalid sid" where a token is asked of a SID that names no token.
  kAuthFailed = -2,
  // The principal (user or group) is not found.
  kNotFound = -5,
  // "Not implemented", "unsupported authentication type", a refused realm edit. Callers rely on
  // the same number for "Couldn't write to protected storage" and for a directory that cannot
  // be reached, so both keep it: the message tells them apart.
  kNotImplemented = -7,
  // Invalid configuration, or a realm that is not writable.
  kInvalidConfig = -8,
  // "Realm id: %s is not found".
  kRealmNotFound = -9,
  // Changes that a directory refused, one code per reason the server gives (LDAP result codes
  // in brackets). A principal that a change names and that is not there stays kNotFound.
  kEntryExists = -20,          // the DN, or the name of a principal of that kind, is taken (68)
  kNoSuchEntry = -21,          // the entry or its container does not exist (32)
  kConstraintViolation = -22,  // a constraint refuses a value, e.g. a unique id (19); no free
                               // POSIX id in the realm's range
  kSchemaViolation = -23,      // object class, attribute, syntax or naming refused (17, 21,
                               // 64-67, 69)
  kInsufficientAccess = -24,   // the service login may not make this change (50, 8)
  // A user's password is right, but the directory allows nothing but changing it: an
  // administrator reset it under a policy that makes the user change it first.
  kPasswordMustChange = -25,
  // The directory's answer to a change was lost (the connection dropped after the change was
  // sent, or no answer came in time) and reading the entry back could not tell whether the
  // change was made: it may have been. The message names the entry to look at.
  kChangeUncertain = -26,
  // A right password that the directory refuses by the state of the account; the login notice
  // (framework/requests/login_notice.h) carries the same reason for programs.
  kAccountLocked = -30,     // the directory locked the account (too many failures, or an
                            // administrator)
  kPasswordExpired = -31,   // the password expired and no grace login is left
  kAccountDisabled = -32,   // the account is disabled or has expired
  kLoginRestricted = -33,   // not at this time of day, or not from this machine
  // The agent service refuses logins of this name for a while after too many failures: "account
  // temporarily locked, try again in N s", the same whether or not the account exists.
  kTemporarilyLocked = -34,
  // The request named an empty set of names.
  kEmptyNameSet = 400,
  // The client lacks a right, or no realm accepted the credentials.
  kAccessDenied = 414,
};

}  // namespace qor_result

// Authentication types of realms: which kind of back end serves a realm.
namespace qor_auth_type {

enum Type : int {
  kSystemAccounts = 0,  // the operating system's users and groups (NSS, PAM)
  kDirectory = 1,       // an LDAP directory
};

}  // namespace qor_auth_type
