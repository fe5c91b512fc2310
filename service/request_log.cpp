#include "service/request_log.h"

#include <systemd/sd-journal.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "framework/base/log.h"

namespace {

const char kPrefix[] = "qorauthd: ";  // the line's lead on standard error, not in the journal

template <typename Number>
void appendNumber(std::string* out, Number value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, end.ptr);
}

// The milliseconds with three decimals, as "%.3f" prints them: from whole microseconds that is
// exact, so no floating point and no printf.
void appendMilliseconds(std::string* out, int64_t microseconds) {
  if (microseconds < 0) {
    out->push_back('-');
    microseconds = -microseconds;
  }
  appendNumber(out, microseconds / 1000);
  const int fraction = static_cast<int>(microseconds % 1000);
  const char decimals[] = {'.', static_cast<char>('0' + fraction / 100),
                           static_cast<char>('0' + fraction / 10 % 10),
                           static_cast<char>('0' + fraction % 10)};
  out->append(decimals, sizeof decimals);
}

// The line after `lead`, built in one string: a request's line is written at every request.
std::string lineOf(const RequestLogEntry& e, const char* lead) {
  std::string line;
  line.reserve(128 + e.command.size() + e.realm.size());
  line += lead;
  line += "request uid=";
  appendNumber(&line, e.uid);
  line += " pid=";
  appendNumber(&line, e.pid);
  line += " command=\"";
  line += e.command;
  line += "\" realm=";
  if (e.realm.empty()) {
    line += '-';
  } else {
    line += e.realm;
  }
  line += " result=";
  appendNumber(&line, e.result);
  line += " status=";
  appendNumber(&line, e.status);
  line += " duration_ms=";
  appendMilliseconds(&line, static_cast<int64_t>(e.duration.count()));
  return line;
}

}  // namespace

void RequestLog::write(const RequestLogEntry& e) const {
  if (!journal_) {
    Logger::put(lineOf(e, kPrefix));
    return;
  }
  const std::string line = lineOf(e, "");
  sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=6", "QOR_CLIENT_UID=%u",
                  static_cast<unsigned>(e.uid), "QOR_CLIENT_PID=%d", static_cast<int>(e.pid),
                  "QOR_COMMAND=%s", e.command.c_str(), "QOR_REALM=%s", e.realm.c_str(),
                  "QOR_RESULT=%d", e.result, "QOR_HTTP_STATUS=%d", e.status, nullptr);
}

// systemd sets INVOCATION_ID for every unit it runs; a shell that happens to inherit
// JOURNAL_STREAM alone does not make us a service.
bool runByServiceManager() { return std::getenv("INVOCATION_ID") != nullptr; }
