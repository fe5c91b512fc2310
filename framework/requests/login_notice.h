// What a realm tells the user about the account beside the outcome of a login: why a right
// password was refused (the directory locked the account, the password expired) or what goes with
// a login that succeeded (the password expires soon, grace logins left). The host prints it and
// the JSON reply carries it as its own field, so a user learns the reason instead of a bare
// "Authentication failure".
//
// Threads: the current notice lives per thread, like the current error text; an outermost
// command clears it when it opens and its reply keeps a copy when it ends.
#pragma once

#include <string>

#include "framework/base/export.h"

struct QOR_FRAMEWORK_API QORLoginNotice {
  // A stable word for programs: accountLocked, accountDisabled, loginRestricted,
  // passwordExpired, mustChange, graceLogins, expiring, passwordRefused; empty: nothing to say.
  std::string state;
  std::string text;              // for people, e.g. "password expires in 3 days"
  int graceLoginsLeft = -1;      // -1: none said
  long secondsBeforeExpiry = -1;  // -1: none said

  bool empty() const { return state.empty(); }
};

QOR_FRAMEWORK_API void setLoginNotice(QORLoginNotice notice);
QOR_FRAMEWORK_API const QORLoginNotice& getLoginNotice();
QOR_FRAMEWORK_API void clearLoginNotice();
