// Output for programs: one JSON object {"answer": {...}, "message": TEXT, "result": CODE} on
// standard output, for failures too, written while the reply message is walked (no document
// of the whole answer is built). Keys are written in sorted order.
//
// Each command answers the same keys whatever its outcome; when the request failed, each of
// them is null:
//   authenticate, token: token          sid: sid           name: name, type
//   users, groups: principals           realms list: realms          realms add: id
// every other command: none. A request that did not run at all (a usage error, a configuration
// that cannot be read, no password) answers {} (failure_report.h).
//
// Values, one shape each (docs/qorauth-reply.schema.json holds them):
//   NAME      {"domain": TEXT|null, "name": TEXT|null, "realmId": GUID}; null for a part the
//             name does not carry or carries empty
//   token     {"groupSids": [SID...], "name": NAME, "userSid": SID|null}
//   principal {"attributes": {NAME: [TEXT...]}, "memberGroups": [NAME...],
//              "memberOf": [NAME...], "memberUsers": [NAME...], "name": NAME}; objectSid
//             values as SID text
//   realm     {"builtin", "directory", "directoryNumber", "id", "login", "name", "type"}, the
//             three directory keys only for directory realms; never a password
// Text that is not UTF-8 has its bad bytes replaced by U+FFFD.
#pragma once

#include <memory>
#include <string>

#include "framework/messages/principal_batches.h"
#include "host/command_line.h"
#include "host/output_buffer.h"
#include "host/reply_layout.h"

void printJson(const Options& options, const ReplyToPrint& reply, OutputBuffer& out);

// The object of a request that did not run: {"answer": {}, "message": TEXT, "result": CODE}.
void printJsonFailure(int result, const std::string& text, OutputBuffer& out);

class JsonReply;

// The object of a listing written as its batches come, the same bytes as printJson's for the
// whole answer: the head and the principals of each batch, then the rest. A listing that
// failed after principals were written cannot take them back: its object holds those written
// and "complete": false before "message" and "result" (keys in sorted order, so the result
// comes last).
class JsonListingWriter {
 public:
  explicit JsonListingWriter(OutputBuffer& out);
  ~JsonListingWriter();
  JsonListingWriter(const JsonListingWriter&) = delete;
  JsonListingWriter& operator=(const JsonListingWriter&) = delete;

  // The principal elements below `root` (a batch's, or the rest of the reply's).
  void principals(const QORMessageNode& root);
  // A batch's records, the same bytes as their elements would give.
  void records(const QORPrincipalBatch& batch);
  // The end of the object: result 0 for a listing that is complete.
  void finish(int result, const std::string& message);

 private:
  JsonReply& begun();

  OutputBuffer& out_;
  std::unique_ptr<JsonReply> reply_;
};
