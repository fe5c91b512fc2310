// Output for people: short aligned lines, one principal or realm per block, blocks apart by an
// empty line, written while the reply message is walked. Printed only for a request that
// succeeded; failures go to standard error. Text from accounts and configuration is printed
// with its control characters escaped (text_escapes.h).
#pragma once

#include <memory>

#include "framework/messages/principal_batches.h"
#include "host/command_line.h"
#include "host/output_buffer.h"
#include "host/reply_layout.h"

void printPlain(const Options& options, const ReplyToPrint& reply, OutputBuffer& out);

// The blocks of a listing printed as its batches come, the same bytes as printPlain's for the
// whole answer.
class PlainListingWriter {
 public:
  explicit PlainListingWriter(OutputBuffer& out);
  ~PlainListingWriter();
  PlainListingWriter(const PlainListingWriter&) = delete;
  PlainListingWriter& operator=(const PlainListingWriter&) = delete;

  // The principal elements below `root` (a batch's, or the rest of the reply's).
  void principals(const QORMessageNode& root);
  // A batch's records, the same bytes as their elements would give.
  void records(const QORPrincipalBatch& batch);

 private:
  class Printer;
  std::unique_ptr<Printer> printer_;
};
