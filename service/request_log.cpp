#include "service/request_log.h"

#include <systemd/sd-journal.h>

#include <cstdlib>

#include "framework/base/log.h"

namespace {

std::string lineOf(const RequestLogEntry& e) {
  const double ms = static_cast<double>(e.duration.count()) / 1000.0;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", ms);
  return "request uid=" + std::to_string(e.uid) + " pid=" + std::to_string(e.pid) +
         " command=\"" + e.command + "\" realm=" + (e.realm.empty() ? "-" : e.realm) +
         " result=" + std::to_string(e.result) + " status=" + std::to_string(e.status) +
         " duration_ms=" + duration;
}

}  // namespace

void RequestLog::write(const RequestLogEntry& e) const {
  const std::string line = lineOf(e);
  if (!journal_) {
    Log("qorauthd: %s", line.c_str());
    return;
  }
  sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=6", "QOR_CLIENT_UID=%u",
                  static_cast<unsigned>(e.uid), "QOR_CLIENT_PID=%d", static_cast<int>(e.pid),
                  "QOR_COMMAND=%s", e.command.c_str(), "QOR_REALM=%s", e.realm.c_str(),
                  "QOR_RESULT=%d", e.result, "QOR_HTTP_STATUS=%d", e.status, nullptr);
}

// systemd sets INVOCATION_ID for every unit it runs; a shell that happens to inherit
// JOURNAL_STREAM alone does not make us a service.
bool runByServiceManager() { return std::getenv("INVOCATION_ID") != nullptr; }
