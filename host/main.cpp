// qorauth: the agent host. It parses the command line, then hands the request to the agent
// service when one answers on its socket (host/service_client.h), or has it run in this process
// by qorauth-local (host/local_program.h), which sets up the agent configuration, the client's
// rights and token, starts the engine, runs one request and prints its reply. Either way the
// reply is printed by the same printers (host/outcome_output.h).
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "framework/base/result_codes.h"
#include "host/api_request.h"
#include "host/command_line.h"
#include "host/command_password.h"
#include "host/failure_report.h"
#include "host/listing_printer.h"
#include "host/local_program.h"
#include "host/outcome_output.h"
#include "host/service_client.h"

namespace {

// Whether the request is the service's to answer: not with --local, not for `plugins` (what
// lies beside the engine in this installation), and not for a configuration file named here,
// which only a request run in this process reads.
bool forTheService(const Options& o) {
  const char* configVariable = std::getenv("QOR_AGENT_CONFIG");
  return !o.local && o.command != Command::kPlugins && o.configPath.empty() &&
         (configVariable == nullptr || *configVariable == '\0');
}

int noService(const Options& o, const std::string& path) {
  return reportFailure(o.json, kExitEngineError, qor_result::kFailed,
                       "no agent service answers at " + path +
                           "; start it (systemctl start qorauthd, or qorauthd --socket " + path +
                           " as root), or run the request in this process with --local");
}

int viaService(const Options& o, ServiceClient& client) {
  std::string error;
  SecretText password;
  if (readCommandPassword(o, &password, &error) != 0) {
    return reportFailure(o.json, kExitUsage, qor_result::kFailed, error);
  }
  ApiRequest request;
  apiRequestOf(o, password, &request);
  password.wipe();
  RequestOutcome outcome;
  OutputBuffer out(STDOUT_FILENO);
  ListingPrinter listing(o, out);
  const int rc = client.send(request, &outcome, &error,
                             [&listing](const QORMessage& batch) { return listing.take(batch); });
  request.body.wipe();
  if (rc != 0 && listing.started()) {
    // What was printed stands: the listing ends with the failure instead.
    outcome = RequestOutcome();
    outcome.result = qor_result::kFailed;
    outcome.reply.message = error;
  } else if (rc != 0) {
    return reportFailure(o.json, kExitEngineError, qor_result::kFailed, error);
  }
  return printOutcome(o, outcome, out, std::cerr, &listing);
}

// Replaces this process with qorauth-local; returns only when that cannot be started.
int inProcess(bool json, char** argv) {
  std::string problem;
  runLocalProgram(argv, &problem);
  return reportFailure(json, kExitEngineError, qor_result::kFailed, problem);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // The version names the plug-ins beside the engine, which only qorauth-local knows.
  const int status = parseCommandLine(argc, argv, &options, [argv] {
    std::string ignored;
    runLocalProgram(argv, &ignored);
    return std::string("qorauth " QORAUTH_VERSION);
  });
  if (status >= 0) return status;
  if (forTheService(options)) {
    const std::string path = agentSocketPath();
    ServiceClient client;
    std::string error;
    switch (client.connect(path, &error)) {
      case ServiceClient::Reached::kYes:
        return viaService(options, client);
      case ServiceClient::Reached::kBadPath:
        return reportFailure(options.json, kExitEngineError, qor_result::kFailed, error);
      case ServiceClient::Reached::kNo:
        break;
    }
    // Root is the agent itself and may always run the request here; anyone else would run it
    // with nothing but their own files and privileges, which only --local asks for.
    if (getuid() != 0 || options.command == Command::kFaillock) return noService(options, path);
  }
  return inProcess(options.json, argv);
}
