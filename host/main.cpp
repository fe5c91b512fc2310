// qorauth: the agent host. It sets up the agent configuration, the client's rights and token,
// starts the engine, runs one request through the request object and prints its reply.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "framework/base/result_codes.h"
#include "framework/requests/access_checker.h"
#include "framework/requests/handles.h"
#include "framework/messages/message.h"
#include "front/authm_local.h"
#include "host/client_context.h"
#include "host/command_line.h"
#include "host/config_setup.h"
#include "host/configured_realm_types.h"
#include "host/engine_session.h"
#include "host/failure_report.h"
#include "host/failure_subject.h"
#include "host/output_buffer.h"
#include "host/output_json.h"
#include "host/output_plain.h"
#include "host/password_input.h"
#include "host/plugin_listing.h"
#include "host/reply_layout.h"
#include "host/requests.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitEngineError = 1;
constexpr int kExitUsage = 2;

std::string passwordPrompt(const Options& o) {
  if (o.command == Command::kAuthenticate || o.command == Command::kUserAdd ||
      o.command == Command::kUserEdit) {
    return "Password for " + o.name + ": ";
  }
  if (o.login.isPresent()) return "Password for " + o.login.get() + ": ";
  return "Password: ";
}

int readPassword(const Options& o, SecretText* password, std::string* error) {
  if (!commandNeedsPassword(o)) return 0;
  return o.passwordStdin ? readPasswordFromStdin(password, error)
                         : readPasswordFromTerminal(passwordPrompt(o), password, error);
}

// The text of a failure: which right was missing, else what the engine said.
std::string failureText(const Options& o, int result, const std::string& engineText,
                        int refusedRight) {
  if (result == qor_result::kAccessDenied && refusedRight != 0) {
    const std::string what = rightDescription(refusedRight);
    return "access denied: the client lacks right " + std::to_string(refusedRight) +
           (what.empty() ? "" : " (" + what + ")");
  }
  if (!engineText.empty()) return withSubject(o, result, engineText);
  if (result == qor_result::kAccessDenied && o.command == Command::kToken) {
    return "access denied: tokens are for the agent itself, which qorauth stands for only when "
           "root runs it";
  }
  return result == qor_result::kAccessDenied ? "access denied" : "the request failed";
}

struct Outcome {
  int result = 0;
  QORRequestReply reply;
  int refusedRight = 0;
  std::string usageError;
};

// The engine's part: start it, set the client context, run the request, stop it.
int runWithEngine(const Options& o, const ClientIdentity& client, const std::set<int>& rights,
                  const SecretText& password, const std::set<int>* pluginTypes, Outcome* out) {
  EngineSession engine(pluginTypes);
  if (!engine.started()) return -1;
  applyClientContext(client, rights);
  QORAuthMLocal authm{QORAccessProviderPtr()};
  out->result = runRequest(authm, o, password, &out->usageError);
  out->reply = authm.getLastReply();
  out->refusedRight = QORAccessChecker::getClientContext().lastRefusedRight();
  return 0;
}

int failedOutput() {
  std::cerr << "qorauth: the answer could not be written to standard output" << std::endl;
  return kExitEngineError;
}

int report(const Options& o, const Outcome& outcome) {
  ReplyToPrint reply;
  reply.result = outcome.result;
  if (outcome.result != qor_result::kOk) {
    reply.message = failureText(o, outcome.result, outcome.reply.message, outcome.refusedRight);
  }
  if (outcome.reply.answered) reply.answer = outcome.reply.answer.get();
  std::string error;
  // A failed request prints no answer; only a successful one must answer in full.
  if (outcome.result == qor_result::kOk && checkAnswer(&reply, &error) != 0) {
    return reportFailure(o.json, kExitEngineError, qor_result::kFailed, error);
  }
  {
    OutputBuffer out(STDOUT_FILENO);
    if (o.json) {
      printJson(o, reply, out);
    } else if (outcome.result == qor_result::kOk) {
      printPlain(o, reply, out);
    }
    out.Flush();
    // An answer that did not reach its reader (a full disk, a broken file) is no success.
    if (!out.ok()) return failedOutput();
  }
  if (outcome.result == qor_result::kOk) return kExitSuccess;
  printEngineError(outcome.result, reply.message);
  return kExitEngineError;
}

// Root holds every right.
bool mayEditRealms(const ClientIdentity& client, const std::set<int>& rights) {
  return client.isRoot() || rights.count(QORAuthMLocal::kRightEditRealms) != 0;
}

// Only a client that may edit takes the lock: one that may not is refused by its rights
// (414), neither by a lock file it cannot open in a folder it cannot write nor after waiting
// behind another edit. The rights follow the file when it changed before the lock was held.
int lockIfMayEdit(const ClientIdentity& client, HostConfiguration* configuration,
                  std::set<int>* rights, std::unique_ptr<QORFileLock>* lock, std::string* error) {
  if (!mayEditRealms(client, *rights)) return 0;
  bool reloaded = false;
  if (lockForEdit(configuration, lock, &reloaded, error) != 0) return -1;
  if (reloaded && !client.isRoot()) *rights = grantedRights(*configuration->message, client);
  return 0;
}

int configurationFailure(const Options& o, const std::string& path, const std::string& error) {
  return reportFailure(o.json, kExitEngineError, qor_result::kInvalidConfig,
                       "configuration " + path + ": " + error);
}

int runHost(const Options& o) {
  std::string error;
  ClientIdentity client;
  if (resolveClient(&client, &error) != 0)
    return reportFailure(o.json, kExitUsage, qor_result::kFailed, error);

  // An edit holds the configuration's lock to its last store, so the password is asked
  // before: no other writer waits on a person typing.
  const bool editing = editsConfiguration(o);
  SecretText password;
  if (editing && readPassword(o, &password, &error) != 0)
    return reportFailure(o.json, kExitUsage, qor_result::kFailed, error);

  const std::string path = configurationPath(o.configPath);
  HostConfiguration configuration;
  if (setUpConfiguration(path, &configuration, &error) != 0)
    return configurationFailure(o, path, error);
  std::set<int> rights =
      client.isRoot() ? std::set<int>() : grantedRights(*configuration.message, client);

  std::unique_ptr<QORFileLock> editLock;
  if (editing && lockIfMayEdit(client, &configuration, &rights, &editLock, &error) != 0)
    return configurationFailure(o, path, error);

  if (!editing && readPassword(o, &password, &error) != 0)
    return reportFailure(o.json, kExitUsage, qor_result::kFailed, error);

  // Only the plug-ins that a configured realm needs are started; an edit of the realm list may
  // add or change a realm of any type, so it starts them all.
  std::set<int> realmTypes;
  const bool typesKnown = !editing && configuredRealmTypes(*configuration.message, &realmTypes);
  Outcome outcome;
  if (runWithEngine(o, client, rights, password, typesKnown ? &realmTypes : nullptr, &outcome) != 0) {
    return reportFailure(o.json, kExitEngineError, qor_result::kFailed, "the engine did not start");
  }
  editLock.reset();
  password.wipe();
  if (!outcome.usageError.empty())
    return reportFailure(o.json, kExitUsage, qor_result::kFailed, outcome.usageError);
  return report(o, outcome);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  if (options.command == Command::kPlugins) {
    OutputBuffer out(STDOUT_FILENO);
    listPlugins(options, out);
    out.Flush();
    return out.ok() ? kExitSuccess : failedOutput();
  }
  return runHost(options);
}
