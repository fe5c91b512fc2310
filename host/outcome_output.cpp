/*
 * Shows the outcome of a request to the user and picks the exit status. A listing that has already
 * printed batches is brought to its end, a usage error becomes a bare failure, and the rest is
 * laid out as a ReplyToPrint, checked if it succeeded, and printed as JSON or plain lines. Except
 * for a failure before any answer, the reply is flushed before the closing line goes to the error
 * stream, so that a failed write can still turn success into kExitEngineError.
 */
#include "host/outcome_output.h"

#include "framework/base/result_codes.h"
#include "host/failure_subject.h"
#include "host/output_json.h"
#include "host/output_plain.h"
#include "host/reply_layout.h"
#include "host/right_names.h"
#include "host/text_escapes.h"

namespace {

// A failure before any answer: the error line, and with --json the object that says it.
int printFailure(const Options& o, int exitStatus, int result, const std::string& text,
                 OutputBuffer& out, std::ostream& err) {
  err << "qorauth: " << printable(text) << std::endl;
  // The object stays in the buffer; nothing here flushes it, so it goes out with the next Flush or
  // the buffer's destructor.
  if (o.json) printJsonFailure(result, text, out);
  return exitStatus;
}

// The end of the output of a listing whose batches were printed: what it did print stands.
int endListing(const Options& o, const RequestOutcome& outcome, OutputBuffer& out,
               std::ostream& err, ListingPrinter& listing) {
  // A copy, because a usage error or an answer that fails its check turns the result into a
  // failure below.
  int result = outcome.result;
  std::string message;
  if (!outcome.usageError.empty()) {
    result = qor_result::kFailed;
    message = outcome.usageError;
  } else if (result != qor_result::kOk) {
    message = failureText(o, outcome);
  }
  ReplyToPrint rest;
  // The outcome at the end may bring an answer of its own. One that fails its check is dropped
  // whole, and the listing ends as failed.
  if (result == qor_result::kOk && outcome.reply.answered) {
    rest.answer = outcome.reply.answer.get();
    std::string error;
    if (checkAnswer(&rest, &error) != 0) {
      result = qor_result::kFailed;
      message = error;
      rest.answer = nullptr;
    }
  }
  // Called on failure too, so that the output already begun gets its end.
  listing.finish(rest.answer, result, message);
  out.Flush();
  if (!out.ok()) {
    err << "qorauth: the answer could not be written to standard output" << std::endl;
    return kExitEngineError;
  }
  if (result == qor_result::kOk) return kExitSuccess;
  err << "qorauth: error " << result << ": " << printable(message) << std::endl;
  return kExitEngineError;
}

}  // namespace

// The most telling cause wins: the missing right by number, then the engine's words, then a fixed
// sentence. Right 12 without a description gives "access denied: the client lacks right 12".
std::string failureText(const Options& o, const RequestOutcome& outcome) {
  const int result = outcome.result;
  const std::string& engineText = outcome.reply.message;
  if (result == qor_result::kAccessDenied && outcome.refusedRight != 0) {
    const std::string what = rightDescription(outcome.refusedRight);
    return "access denied: the client lacks right " + std::to_string(outcome.refusedRight) +
           (what.empty() ? "" : " (" + what + ")");
  }
  if (!engineText.empty()) return withSubject(o, result, engineText);
  if (result == qor_result::kAccessDenied && o.command == Command::kToken) {
    return "access denied: tokens are for the agent itself, which qorauth stands for only when "
           "root runs it";
  }
  return result == qor_result::kAccessDenied ? "access denied" : "the request failed";
}

int printOutcome(const Options& o, const RequestOutcome& outcome, OutputBuffer& out,
                 std::ostream& err, ListingPrinter* listing) {
  // Tested before the usage error: once batches are out, a second reply must not follow them.
  if (listing != nullptr && listing->started()) return endListing(o, outcome, out, err, *listing);
  if (!outcome.usageError.empty()) {
    return printFailure(o, kExitUsage, qor_result::kFailed, outcome.usageError, out, err);
  }
  ReplyToPrint reply;
  reply.result = outcome.result;
  if (outcome.result != qor_result::kOk) reply.message = failureText(o, outcome);
  if (outcome.reply.answered) reply.answer = outcome.reply.answer.get();
  reply.cache = outcome.cache;
  reply.notice = outcome.reply.notice;
  std::string error;
  // A failed request prints no answer; only a successful one must answer in full.
  if (outcome.result == qor_result::kOk && checkAnswer(&reply, &error) != 0) {
    return printFailure(o, kExitEngineError, qor_result::kFailed, error, out, err);
  }
  // A failed request still gets its JSON object; in plain form only the error line below tells of
  // it.
  if (o.json) {
    printJson(o, reply, out);
  } else if (outcome.result == qor_result::kOk) {
    printPlain(o, reply, out);
  }
  out.Flush();
  // An answer that did not reach its reader (a full disk, a broken file) is no success.
  if (!out.ok()) {
    err << "qorauth: the answer could not be written to standard output" << std::endl;
    return kExitEngineError;
  }
  if (outcome.result == qor_result::kOk) {
    // The warning goes to the error stream, so that standard output holds the reply alone.
    if (!reply.notice.empty()) err << "qorauth: warning: " << printable(reply.notice.text) << std::endl;
    return kExitSuccess;
  }
  err << "qorauth: error " << outcome.result << ": " << printable(reply.message) << std::endl;
  return kExitEngineError;
}
