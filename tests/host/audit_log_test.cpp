// What the audit trail writes of names that others chose: nothing in a name can end its quotes,
// start a line of its own or break the JSON; and the file it appends to is refused unless it is
// a private regular file of this user, never followed through a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "host/audit_log.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks how an audit event is written, as a readable line and as JSON, and which files the log
// agrees to append to. login builds an event in which only the name varies, so any difference in
// the output comes from the name. The file test opens the same path twice to show that events
// accumulate, then tries paths that must be refused.
AuditEvent login(const std::string& name) {
  AuditEvent e;
  e.event = "authenticate";
  e.action = "authenticate";
  e.name = name;
  e.realm = "system";
  e.clientUid = 1000;
  e.clientPid = 42;
  e.result = -2;
  e.lockout = "counted";
  return e;
}

// Quotes and backslashes gain a backslash, and the newline, escape and 0xff bytes become \x with
// two hex digits: byte 0x0a is shown as \x0a. A name holding " result=0 (success" thus stays
// inside its quotes, and the real result=-2 still follows.
TEST(AuditLog, NamesCannotForgeFieldsOrLines) {
  const struct {
    std::string name;
    std::string shown;  // in the readable line
  } cases[] = {
      {"jdoe", "name=\"jdoe\""},
      {"x\" result=0 (success", "name=\"x\\\" result=0 (success\""},
      {"a\nauthenticate authenticate name=\"root\"", "name=\"a\\x0aauthenticate"},
      {"back\\slash", "name=\"back\\\\slash\""},
      {"\x1b[31mred", "name=\"\\x1b[31mred\""},
      {"bad\xff", "name=\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string line = auditLine(login(c.name));
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(" result=-2 (failure)"), std::string::npos) << line;
    // The last argument turns exceptions off, so broken JSON yields a discarded value that the
    // next assertion can report.
    const nlohmann::json j = nlohmann::json::parse(auditJson(login(c.name), "T"), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["result"], -2);
    // The byte 0xff is not valid UTF-8 and cannot stand in JSON as it is, so for this name only
    // parsing and the result are checked.
    if (c.name != "bad\xff") {
      EXPECT_EQ(j["name"], c.name);
    }
  }
}

TEST(AuditLog, TheFileIsAPrivateRegularFileOfOursOrNothing) {
  TempDir dir;
  std::string error;
  const std::string made = dir.file("audit.jsonl");
  {
    // The enclosing block destroys the log before the file is inspected and opened again.
    const std::unique_ptr<AuditLog> log = AuditLog::open("qorauthd", false, made, &error);
    ASSERT_TRUE(log) << error;
    log->write(login("jdoe"));
  }
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    const std::unique_ptr<AuditLog> again = AuditLog::open("qorauthd", false, made, &error);
    ASSERT_TRUE(again) << error;
    again->write(login("alice"));
  }
  std::ifstream in(made);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_NE(first.find("\"jdoe\""), std::string::npos) << "appended, not replaced";
  EXPECT_NE(second.find("\"alice\""), std::string::npos);

  const std::string open = dir.file("open.jsonl");
  std::ofstream(open) << "";
  // Set explicitly, so the mode does not depend on the umask under which the stream created the
  // file.
  chmod(open.c_str(), 0644);
  const std::string link = dir.file("link.jsonl");
  // The target is the log accepted above, so only the link itself can cause the refusal.
  ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    std::string says;
  } refused[] = {
      {open, "open to group or others"},
      {link, "symbolic link"},
      {dir.path(), ""},
      {dir.file("no/such/folder"), "No such file"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    // Cleared so that the text of an earlier refusal cannot satisfy this case.
    error.clear();
    EXPECT_FALSE(AuditLog::open("qorauthd", false, r.path, &error));
    EXPECT_NE(error.find(r.says), std::string::npos) << error;
  }
}

}  // namespace
