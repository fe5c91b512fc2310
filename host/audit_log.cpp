/*
 * Writes each audit event to the journal or syslog as a readable line, and also to a file as a
 * JSON line when one was opened. AuditLog::open checks the file once and hands its descriptor to
 * the log, which keeps it. write() then formats the event through auditLine for the first
 * destination and auditJson for the second; a failed file write is reported to syslog and does not
 * stop the program.
 */
#include "host/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "host/text_escapes.h"

namespace {

// One id per kind of event, so that `journalctl MESSAGE_ID=...` finds every event of a kind.
const char* messageIdOf(const std::string& event) {
  if (event == "authenticate") return "af57088217f0475886c3b3d623f10aa2";
  if (event == "realm_change") return "25b817dd5cc84bfcbf0fab306c05dc5d";
  if (event == "principal_change") return "2f7ff6aa946f45c389945ccacb92072d";
  if (event == "faillock_reset") return "9d1b3f0c6a2e4b7d8e5f1a2b3c4d5e6f";
  // An event name added elsewhere without a case here would be filed under the id of the rights
  // grants.
  return "638871942042410484f6b30d73b6be5f";  // rights_grant
}

// A quoted value of the readable line: nothing in it can end the quotes or start a line.
std::string quoted(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // Quotes and backslashes are escaped before printable() runs, so that escapes it adds are not
    // escaped a second time.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"" + printable(escaped) + "\"";
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

std::string rightsText(const std::vector<int>& rights) {
  std::string text;
  for (int r : rights) text += (text.empty() ? "" : ",") + std::to_string(r);
  return text;
}

std::string utcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[48];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Nanoseconds are cut to three digits, with leading zeros: 7,000,000 ns becomes ".007Z".
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text;
}

// Collects one JSON object through a rapidjson writer and holds the rules for absent values: an
// empty string and a negative number become null. Keys and values must be written in turn, between
// StartObject and EndObject.
class JsonLine {
 public:
  void key(const char* name) { writer_.Key(name); }
  void text(const std::string& value) {
    const std::string good = isUtf8(value) ? value : replacingBadUtf8(value);
    writer_.String(good.data(), static_cast<rapidjson::SizeType>(good.size()));
  }
  void field(const char* name, const std::string& value) {
    key(name);
    if (value.empty()) {
      writer_.Null();
    } else {
      text(value);
    }
  }
  void number(const char* name, long value) {
    key(name);
    // A client uid or pid of -1 means unknown and becomes null, but a negative result is a real
    // error code and is kept.
    if (value < 0 && std::strcmp(name, "result") != 0) {
      writer_.Null();
    } else {
      writer_.Int64(value);
    }
  }
  rapidjson::Writer<rapidjson::StringBuffer>& writer() { return writer_; }
  std::string done() { return std::string(buffer_.GetString(), buffer_.GetSize()); }

 private:
  rapidjson::StringBuffer buffer_;
  // Declared after buffer_ because it is built on it; members are constructed in the order of
  // declaration.
  rapidjson::Writer<rapidjson::StringBuffer> writer_{buffer_};
};

int openAuditFile(const std::string& path, std::string* error) {
  // The mode applies only when the file is created; an existing file keeps its own, which is why
  // it is checked below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "audit file " + path + ": " + std::strerror(errno) +
             (errno == ELOOP ? " (a symbolic link is refused)" : "");
    return -1;
  }
  struct stat st {};
  const char* why = nullptr;
  // Checks the opened descriptor, not the path, so the file examined is the one that will be
  // written even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    why = "cannot be read";
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_uid != geteuid()) {
    // The effective user counts, as that is the owner a newly created file gets.
    why = "belongs to another user";
  } else if ((st.st_mode & 077) != 0) {
    // Any bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
    why = "is open to group or others (make it 0600)";
  }
  if (why != nullptr) {
    ::close(fd);
    *error = "audit file " + path + " " + why;
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<AuditLog> AuditLog::open(std::string identifier, bool journal,
                                         const std::string& filePath, std::string* error) {
  int fd = -1;
  if (!filePath.empty()) {
    fd = openAuditFile(filePath, error);
    // A file that was asked for and cannot be used fails the whole log, so that no program starts
    // with part of its trail missing.
    if (fd < 0) return nullptr;
  }
  // The program's own name is the identifier syslog shows (qorauthd, qorauth).
  if (!journal) openlog(nullptr, LOG_PID, LOG_AUTHPRIV);
  return std::make_unique<AuditLog>(std::move(identifier), journal, fd);
}

// A login of uid 1000 reads: authenticate authenticate name="jdoe" realm="system" client_uid=1000
// result=0 (success) offline=no lockout=none. Empty names, members and rights and negative ids are
// left out, but the realm is always present, as "-" when empty.
std::string auditLine(const AuditEvent& e) {
  std::string line = e.event + " " + e.action;
  if (!e.name.empty()) line += " name=" + quoted(e.name);
  line += " realm=" + (e.realm.empty() ? std::string("-") : quoted(e.realm));
  if (!e.members.empty()) line += " members=" + quoted(joined(e.members));
  if (!e.rights.empty()) line += " rights=" + rightsText(e.rights);
  if (e.clientUid >= 0) line += " client_uid=" + std::to_string(e.clientUid);
  if (e.clientPid >= 0) line += " client_pid=" + std::to_string(e.clientPid);
  line += " result=" + std::to_string(e.result) + (e.result == 0 ? " (success)" : " (failure)");
  if (e.event == "authenticate") {
    line += std::string(" offline=") + (e.offline ? "yes" : "no") +
            " lockout=" + (e.lockout.empty() ? "none" : e.lockout);
  }
  return line;
}

// The keys are written in alphabetical order; a new one belongs at its place in it. Unlike in the
// readable line, an empty name or unknown client stays in the object as null.
std::string auditJson(const AuditEvent& e, const std::string& time) {
  JsonLine j;
  j.writer().StartObject();
  j.field("action", e.action);
  j.number("client_pid", e.clientPid);
  j.number("client_uid", e.clientUid);
  j.field("event", e.event);
  if (e.event == "authenticate") {
    j.field("lockout", e.lockout.empty() ? "none" : e.lockout);
  }
  if (!e.members.empty()) {
    j.key("members");
    j.writer().StartArray();
    for (const std::string& m : e.members) j.text(m);
    j.writer().EndArray();
  }
  j.field("name", e.name);
  if (e.event == "authenticate") {
    j.key("offline");
    j.writer().Bool(e.offline);
  }
  j.field("realm", e.realm);
  j.number("result", e.result);
  if (!e.rights.empty()) {
    j.key("rights");
    j.writer().StartArray();
    for (int r : e.rights) j.writer().Int(r);
    j.writer().EndArray();
  }
  j.field("time", time);
  j.writer().EndObject();
  return j.done();
}

void AuditLog::write(const AuditEvent& e) const {
  const std::string line = auditLine(e);
  // Failures get the higher priority, so that a filter on LOG_NOTICE shows them without the
  // successes.
  const int priority = e.result == 0 ? LOG_INFO : LOG_NOTICE;
  if (journal_) {
    sd_journal_send("MESSAGE=%s", line.c_str(), "MESSAGE_ID=%s", messageIdOf(e.event),
                    "PRIORITY=%d", priority, "SYSLOG_FACILITY=%d", LOG_AUTHPRIV >> 3,
                    "SYSLOG_IDENTIFIER=%s", identifier_.c_str(), "QOR_EVENT=%s",
                    e.event.c_str(), "QOR_ACTION=%s", e.action.c_str(), "QOR_NAME=%s",
                    printable(e.name).c_str(), "QOR_REALM=%s", printable(e.realm).c_str(),
                    "QOR_CLIENT_UID=%ld", e.clientUid, "QOR_CLIENT_PID=%ld", e.clientPid,
                    "QOR_RESULT=%d", e.result, "QOR_LOCKOUT=%s",
                    e.lockout.empty() ? "none" : e.lockout.c_str(), nullptr);
  } else {
    syslog(LOG_AUTHPRIV | priority, "%s", line.c_str());
  }
  if (file_.get() < 0) return;
  const std::string json = auditJson(e, utcNow()) + "\n";
  // One write per record: O_APPEND puts each whole at the end, whoever else writes.
  if (::write(file_.get(), json.data(), json.size()) != static_cast<ssize_t>(json.size())) {
    syslog(LOG_AUTHPRIV | LOG_ERR, "an audit record could not be written to the audit file");
  }
}
