// The audit trail: one record per event that an administrator audits (a login, a change of a
// realm, of a user, a group or a membership, a grant of rights in effect at start), to the
// journal with structured fields (MESSAGE_ID per kind, QOR_* fields) when systemd runs the
// program, else to syslog (LOG_AUTHPRIV), and, when a file is given, as one JSON object a line
// to that file. Never a password, its length or a verifier: an event has no field for one.
//
// Names in an event are outside input (a client, a directory or a configuration wrote them):
// the readable line escapes quotes, backslashes and control characters; the JSON line is
// written by a JSON writer, bytes that are not UTF-8 replaced.
//
// Threads: write() is safe for concurrent use (each record is one write(2) of an O_APPEND
// file, and the journal and syslog take their own locks).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/files/descriptor.h"

struct AuditEvent {
  // authenticate, realm_change, principal_change, rights_grant, faillock_reset
  std::string event;
  std::string action;  // the command: "authenticate", "realms set", "user add", "grant"
  std::string name;    // the principal, realm or group named; empty when none
  std::string realm;   // "system", "auto", a realm id; empty when none
  long clientUid = -1;
  long clientPid = -1;
  int result = 0;
  bool offline = false;           // a login answered from the cache, without the directory
  std::string lockout;            // authenticate: none, counted, locked
  std::vector<std::string> members;  // add-member, del-member, del: the names; grant: who
  std::vector<int> rights;           // rights_grant: the rights
};

class AuditLog {
 public:
  // `identifier`: the syslog identifier (qorauthd, qorauth); `journal`: to the journal rather
  // than syslog; `filePath`: the JSON-lines file, empty for none. The file is opened O_APPEND
  // and O_NOFOLLOW, made 0600, and refused when it is not a regular file of this user or is
  // open to group or others. Null with *error.
  [[nodiscard]] static std::unique_ptr<AuditLog> open(std::string identifier, bool journal,
                                                      const std::string& filePath,
                                                      std::string* error);
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  void write(const AuditEvent& event) const;

  AuditLog(std::string identifier, bool journal, int fd)
      : identifier_(std::move(identifier)), journal_(journal), file_(fd) {}

 private:
  const std::string identifier_;
  const bool journal_;
  const QORDescriptor file_;  // -1: no file
};

// The readable line of an event, as the journal and syslog show it.
std::string auditLine(const AuditEvent& event);
// The JSON object of an event (one line, no newline).
std::string auditJson(const AuditEvent& event, const std::string& time);
