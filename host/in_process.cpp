#include "host/in_process.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "framework/base/result_codes.h"
#include "framework/messages/principal_batches.h"
#include "framework/requests/access_checker.h"
#include "front/authm_local.h"
#include "host/audit_events.h"
#include "host/audit_log.h"
#include "host/client_context.h"
#include "host/config_setup.h"
#include "host/configured_realm_types.h"
#include "host/engine_session.h"
#include "host/failure_report.h"
#include "host/listing_printer.h"
#include "host/outcome_output.h"
#include "host/output_buffer.h"
#include "host/command_password.h"
#include "host/plugin_listing.h"
#include "host/requests.h"

namespace {

// The engine's part: start it, set the client context, run the request, stop it. A listing's
// principals go to `listing` as they come.
int runWithEngine(const Options& o, const ClientIdentity& client, const std::set<int>& rights,
                  const SecretText& password, const std::set<int>* pluginTypes,
                  ListingPrinter& listing, RequestOutcome* out) {
  EngineSession engine(pluginTypes);
  if (!engine.started()) return -1;
  applyClientContext(client, rights);
  QORAuthMLocal authm{QORAccessProviderPtr()};
  {
    QORPrincipalSinkScope sink(isListing(o) ? &listing : nullptr);
    out->result = runRequest(authm, o, password, &out->usageError);
  }
  out->reply = authm.getLastReply();
  out->refusedRight = QORAccessChecker::getClientContext().lastRefusedRight();
  return 0;
}

int report(const Options& o, const RequestOutcome& outcome, OutputBuffer& out,
           ListingPrinter& listing) {
  return printOutcome(o, outcome, out, std::cerr, &listing);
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

// qorauth's own trail: the journal on a machine that systemd runs, else syslog; and the file
// that QORAUTH_AUDIT_FILE names, if any (the in-process run has no service options to name it).
std::unique_ptr<AuditLog> openAudit(std::string* error) {
  const char* file = std::getenv("QORAUTH_AUDIT_FILE");
  return AuditLog::open("qorauth", sd_booted() > 0, file == nullptr ? "" : file, error);
}

void audit(const AuditLog& log, const Options& o, const ClientIdentity& client,
           const RequestOutcome& outcome) {
  AuditEvent event;
  if (!auditEventOf(o, outcome, static_cast<long>(client.uid), static_cast<long>(getpid()),
                    &event)) {
    return;
  }
  if (o.command == Command::kAuthenticate) event.lockout = "none";
  log.write(event);
}

int configurationFailure(const Options& o, const std::string& path, const std::string& error) {
  return reportFailure(o.json, kExitEngineError, qor_result::kInvalidConfig,
                       "configuration " + path + ": " + error);
}

}  // namespace

int runInProcess(const Options& o) {
  std::string error;
  ClientIdentity client;
  if (resolveClient(&client, &error) != 0)
    return reportFailure(o.json, kExitUsage, qor_result::kFailed, error);
  // A request that cannot be recorded is not run.
  const std::unique_ptr<AuditLog> auditLog = openAudit(&error);
  if (!auditLog) return reportFailure(o.json, kExitEngineError, qor_result::kFailed, error);

  // An edit holds the configuration's lock to its last store, so the password is asked
  // before: no other writer waits on a person typing.
  const bool editing = editsConfiguration(o);
  SecretText password;
  if (editing && readCommandPassword(o, &password, &error) != 0)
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

  if (!editing && readCommandPassword(o, &password, &error) != 0)
    return reportFailure(o.json, kExitUsage, qor_result::kFailed, error);

  // Only the plug-ins that a configured realm needs are started; an edit of the realm list may
  // add or change a realm of any type, so it starts them all.
  std::set<int> realmTypes;
  const bool typesKnown = !editing && configuredRealmTypes(*configuration.message, &realmTypes);
  RequestOutcome outcome;
  OutputBuffer out(STDOUT_FILENO);
  ListingPrinter listing(o, out);
  if (runWithEngine(o, client, rights, password, typesKnown ? &realmTypes : nullptr, listing,
                    &outcome) != 0) {
    return reportFailure(o.json, kExitEngineError, qor_result::kFailed, "the engine did not start");
  }
  editLock.reset();
  password.wipe();
  audit(*auditLog, o, client, outcome);
  return report(o, outcome, out, listing);
}

int listPluginsInProcess(const Options& options) {
  OutputBuffer out(STDOUT_FILENO);
  listPlugins(options, out);
  out.Flush();
  if (out.ok()) return kExitSuccess;
  std::cerr << "qorauth: the answer could not be written to standard output" << std::endl;
  return kExitEngineError;
}

std::string versionText() {
  std::string text = "qorauth " QORAUTH_VERSION "\nplug-ins:";
  for (const std::string& plugin : loadedPlugins()) text += " " + plugin;
  return text;
}
