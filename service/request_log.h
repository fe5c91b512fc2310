// One line per request: client uid and pid, command, realm, result, HTTP status, duration.
// Never a password, nor its length, nor anything of the request body. To the journal
// (sd_journal_send, with the fields as journal fields too) when systemd runs the service, else
// to standard error.
//
// Threads: safe for concurrent use (the framework log and the journal take their own locks).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

struct RequestLogEntry {
  uid_t uid = 0;
  pid_t pid = 0;
  std::string command;  // "sid", "realms add", "health", or what the refused request was
  std::string realm;    // "system", an id, or empty
  int result = 0;
  int status = 0;
  std::chrono::microseconds duration{0};
};

class RequestLog {
 public:
  // `journal`: to the journal; else standard error.
  explicit RequestLog(bool journal) : journal_(journal) {}
  void write(const RequestLogEntry& entry) const;
  bool toJournal() const { return journal_; }

 private:
  bool journal_;
};

// Whether systemd started this process as a service, so that its log belongs in the journal.
bool runByServiceManager();
