// ListingPrinter: qorauth's sink of a listing's batches (framework/messages/principal_batches.h).
// Each batch is checked for the writers' layout and printed as it comes, plain or JSON, through
// the output buffer, which hands it on at once: the first principals are out while the back end
// still reads the rest, and the output holds one batch, not the listing. printOutcome ends
// what the batches began (outcome_output.h); a listing that sent no batch prints as before.
//
// A batch that cannot be shown, or an output that no longer takes what is written, refuses the
// batch: the listing ends there with that failure.
//
// Threads: the thread that runs the request (the sink is that thread's).
#pragma once

#include <functional>
#include <string>

#include "framework/messages/principal_batches.h"
#include "host/command_line.h"
#include "host/output_buffer.h"
#include "host/output_json.h"
#include "host/output_plain.h"

class ListingPrinter : public QORPrincipalSink {
 public:
  // `handedOn`, when set, runs after each batch has gone through `out` (flushed) and answers
  // whether its reader still takes the output (the agent service's response body).
  ListingPrinter(const Options& options, OutputBuffer& out,
                 std::function<bool()> handedOn = std::function<bool()>());

  int take(const QORMessage& batch) override;
  // Prints the records as they are: a record is in its writers' layout by its type, so it
  // needs neither a message nor its check.
  int takeRecords(const QORPrincipalBatch& batch, uint32_t tag) override;

  // Whether any batch was printed: the output has begun and can only be ended.
  bool started() const { return started_; }
  // Prints the principals that the reply still holds, then ends the output: with --json the
  // rest of the object (result and message; "complete": false for a failed listing).
  void finish(const QORMessage* rest, int result, const std::string& message);

 private:
  void print(const QORMessageNode& root);
  int handedOn();

  bool json_;
  OutputBuffer& out_;
  std::function<bool()> handedOn_;
  JsonListingWriter jsonWriter_;
  PlainListingWriter plainWriter_;
  bool started_ = false;
};

// Whether `options` names a listing whose principals may come in batches.
bool isListing(const Options& options);
