// The login guard's part of a request (login_guard.h): a login goes through the throttle (a
// locked name answered at once, without asking any realm; a failure counted; every failure held
// back to the failure delay, and a failing client's answers to its own delay), `faillock` reads
// and clears the throttle's counts for a client with right 48, and each audited request is
// written to the audit trail.
//
// Threads: like handleRequest, on any worker at once; what they share is the guard's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "host/client_context.h"
#include "host/command_line.h"
#include "host/request_outcome.h"
#include "service/configuration_store.h"
#include "service/login_guard.h"

struct GuardedOutcome {
  RequestOutcome outcome;
  std::string lockout;                  // authenticate: none, counted, locked
  std::chrono::milliseconds delay{0};   // before the answer, from the request's start
  long retryAfterSeconds = 0;           // locked: when to try again
};

// A login of `o.name` in `realm` by `client` (peer uid `uid`); `run` asks the realms.
GuardedOutcome guardedLogin(const Options& o, const ClientIdentity& client, uid_t uid,
                            const std::string& realm, ConfigurationStore& store,
                            LoginThrottle& throttle, const std::function<RequestOutcome()>& run);

// faillock [NAME] [--realm ID] [--reset].
RequestOutcome faillockOutcome(const Options& o, const ClientIdentity& client,
                               ConfigurationStore& store, LoginThrottle& throttle);

// Writes the request's event, if it is one that the trail records.
void auditRequest(const AuditLog& audit, const Options& o, const GuardedOutcome& g, uid_t uid,
                  pid_t pid);
