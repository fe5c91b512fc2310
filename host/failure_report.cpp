/*
 * Writes failures as escaped text on standard error and, for JSON callers, as one object on
 * standard output.
 */
#include "host/failure_report.h"

#include <unistd.h>

#include <iostream>

#include "host/output_buffer.h"
#include "host/output_json.h"
#include "host/text_escapes.h"

namespace {

constexpr size_t kSmallOutput = 4096;

}  // namespace

void printFailureObject(int result, const std::string& text) {
  // The buffer below writes to the descriptor directly, so text still held in std::cout would
  // otherwise come out after the object.
  std::cout.flush();
  OutputBuffer out(STDOUT_FILENO, kSmallOutput);
  printJsonFailure(result, text, out);
}

int reportFailure(bool json, int exitStatus, int result, const std::string& text) {
  std::cerr << "qorauth: " << printable(text) << std::endl;
  if (json) printFailureObject(result, text);
  return exitStatus;
}

void printEngineError(int result, const std::string& text) {
  std::cerr << "qorauth: error " << result << ": " << printable(text) << std::endl;
}
