// qorauth-local: a request of qorauth run in this process (host/local_program.h), as qorauth has
// always run it: it sets up the agent configuration, the client's rights and token, starts the
// engine, runs one request and prints its reply (host/in_process.h). qorauth hands it the words
// it was given; it never asks the agent service.
#include <cstdlib>
#include <exception>
#include <string>

#include "framework/base/result_codes.h"
#include "host/command_line.h"
#include "host/failure_report.h"
#include "host/in_process.h"
#include "host/outcome_output.h"

namespace {

int run(const Options& options) {
  // The counts live in the service's memory and state folder: nothing here could show them.
  if (options.command == Command::kFaillock) {
    return reportFailure(options.json, kExitUsage, qor_result::kFailed,
                         "faillock: the counts of failed logins are the agent service's; ask it "
                         "(without --local or --config)");
  }
  if (options.command == Command::kPlugins) return listPluginsInProcess(options);
  return runInProcess(options);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    const int status = parseCommandLine(argc, argv, &options, [] { return versionText(); });
    if (status >= 0) return status;
    return run(options);
  } catch (const std::exception& e) {
    return reportFailure(options.json, kExitEngineError, qor_result::kFailed,
                         std::string("the request ended with an error: ") + e.what());
  } catch (...) {
    return reportFailure(options.json, kExitEngineError, qor_result::kFailed,
                         "the request ended with an error");
  }
}
