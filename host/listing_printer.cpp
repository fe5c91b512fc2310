/*
 * Prints a listing batch by batch through one of two writers, chosen once by the JSON option.
 * Message batches are checked first, records go straight to the writer, and both end in the same
 * flush. A non-zero result tells the sender that the batch was refused.
 */
#include "host/listing_printer.h"

#include <utility>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "host/reply_layout.h"

ListingPrinter::ListingPrinter(const Options& options, OutputBuffer& out,
                               std::function<bool()> handedOn)
    : json_(options.json),
      out_(out),
      handedOn_(std::move(handedOn)),
      jsonWriter_(out),
      plainWriter_(out) {}

int ListingPrinter::take(const QORMessage& batch) {
  ReplyToPrint reply;
  reply.answer = &batch;
  std::string error;
  // The check comes before started_ is set, so a refused first batch leaves no output begun.
  if (checkAnswer(&reply, &error) != 0) {
    setErrorMessage("%s", error.c_str());
    return qor_result::kFailed;
  }
  started_ = true;
  print(batch.root());
  return handedOn();
}

int ListingPrinter::takeRecords(const QORPrincipalBatch& batch, uint32_t /*tag*/) {
  started_ = true;
  if (json_) {
    jsonWriter_.records(batch);
  } else {
    plainWriter_.records(batch);
  }
  return handedOn();
}

int ListingPrinter::handedOn() {
  out_.Flush();
  // A failed flush short-circuits the test, so the callback runs only after a successful write.
  if (!out_.ok() || (handedOn_ && !handedOn_())) {
    setErrorMessage("the answer could not be written to its reader");
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}

void ListingPrinter::print(const QORMessageNode& root) {
  if (json_) {
    jsonWriter_.principals(root);
  } else {
    plainWriter_.principals(root);
  }
}

void ListingPrinter::finish(const QORMessage* rest, int result, const std::string& message) {
  // A failed listing prints no remaining principals, but its JSON object is still closed.
  if (rest != nullptr && result == qor_result::kOk) print(rest->root());
  if (json_) jsonWriter_.finish(result, message);
}

bool isListing(const Options& options) {
  return options.command == Command::kUsers || options.command == Command::kGroups;
}
