// Which requests the audit trail records, and what it records of them: logins, changes of
// realms, users, groups and memberships, each with who asked, what, in which realm, and the
// result; and the grants of rights in effect when a program starts. Lookups are not audited.
//
// Threads: pure functions.
#pragma once

#include <vector>

#include "framework/messages/message.h"
#include "host/audit_log.h"
#include "host/command_line.h"
#include "host/request_outcome.h"

// False when the command is not audited; else *out, with the client and the result filled.
bool auditEventOf(const Options& options, const RequestOutcome& outcome, long clientUid,
                  long clientPid, AuditEvent* out);

// One rights_grant event per well-formed grant of the configuration.
std::vector<AuditEvent> grantEvents(const QORMessage& configuration);
