// How qorauth ends after a failure, for every path of the host: the reason on standard error
// as "qorauth: TEXT" (control characters escaped), and with --json the one reply object on
// standard output that scripts rely on, {"answer": {}, "message": TEXT, "result": CODE}.
//
// Results of failures where no request ran: qor_result::kFailed (-1) for usage errors, a
// password that cannot be read and an engine that does not start; qor_result::kInvalidConfig
// (-8) for a configuration file that cannot be made or read.
//
// Threads: the host is single-threaded.
#pragma once

#include <string>

// Prints the failure and answers `exitStatus`.
int reportFailure(bool json, int exitStatus, int result, const std::string& text);

// Only the JSON object, for callers that print their own standard-error text (the command
// line's usage messages).
void printFailureObject(int result, const std::string& text);

// "qorauth: error CODE: TEXT" on standard error, for a request that the engine refused.
void printEngineError(int result, const std::string& text);
