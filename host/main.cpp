// qorauth: the agent host. It parses the command line, then runs the request in this process
// through the in-process module (host/in_process.h), which sets up the agent configuration, the
// client's rights and token, starts the engine, runs one request and prints its reply.
#include <iostream>

#include "framework/base/result_codes.h"
#include "host/command_line.h"
#include "host/failure_report.h"
#include "host/local_module.h"
#include "host/outcome_output.h"

namespace {

int moduleMissing(const Options& o, const LocalModule& module) {
  return reportFailure(o.json, kExitEngineError, qor_result::kFailed, module.problem());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseCommandLine(argc, argv, &options, [] {
    const LocalModule module;
    return module.loaded() ? module.versionText() : "qorauth " QORAUTH_VERSION;
  });
  if (status >= 0) return status;
  const LocalModule module;
  if (!module.loaded()) return moduleMissing(options, module);
  if (options.command == Command::kPlugins) return module.listPlugins(options);
  return module.run(options);
}
