// What stands around every login of the service: the throttle that counts failures and locks
// names (login_throttle.h) and the audit trail that records logins and changes
// (host/audit_log.h). The request handler asks both for each request it runs.
//
// Threads: both parts are safe for concurrent use.
#pragma once

#include "host/audit_log.h"
#include "service/login_throttle.h"

struct LoginGuard {
  const AuditLog& audit;
  LoginThrottle& throttle;
};
