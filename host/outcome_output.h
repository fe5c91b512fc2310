// How an outcome is shown: the reply on standard output (plain lines or the JSON object) and
// the error line on standard error, exactly as qorauth prints them in-process. The agent
// service writes the JSON object of the same outcome into its reply body with the same code.
//
// Threads: plain functions of their arguments.
#pragma once

#include <ostream>
#include <string>

#include "host/command_line.h"
#include "host/listing_printer.h"
#include "host/output_buffer.h"
#include "host/request_outcome.h"

constexpr int kExitSuccess = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;

// Prints `outcome` for `options` (options.json picks the JSON object): the reply to `out`, the
// error line to `err`. Answers the exit status: 0 success, 1 an engine error or an answer
// without the writers' layout, 2 a usage error. With `listing` (the printer of the request's
// batches, out being its buffer) that has printed batches, the output it began is ended
// instead: the rest of a listing that succeeded, or, for one that failed after principals
// were written, those stand and the error follows (exit 1; with --json "complete": false).
int printOutcome(const Options& options, const RequestOutcome& outcome, OutputBuffer& out,
                 std::ostream& err, ListingPrinter* listing = nullptr);

// The message of a failed outcome as it is shown: which right was missing, else what the
// engine said with the request's subject added.
std::string failureText(const Options& options, const RequestOutcome& outcome);
