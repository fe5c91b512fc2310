#include "service/request_handler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "framework/accounts/fail_delay_deferral.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/principal_batches.h"
#include "framework/requests/access_checker.h"
#include "front/authm_local.h"
#include "host/client_context.h"
#include "host/command_line.h"
#include "host/listing_printer.h"
#include "host/outcome_output.h"
#include "host/outcome_wire.h"
#include "host/output_json.h"
#include "host/reply_layout.h"
#include "host/requests.h"
#include "service/api_routes.h"
#include "service/cache/cached_request.h"
#include "service/guarded_login.h"
#include "service/health.h"
#include "service/http_status.h"
#include "service/inline_requests.h"
#include "service/metrics_page.h"
#include "service/request_options.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kJson[] = "application/json";

// Who a refused request was: the command its words name, as far as they got.
std::string commandOf(const std::vector<std::string>& words) {
  if (words.empty()) return std::string();
  if ((words[0] == "realms" || words[0] == "user" || words[0] == "group" ||
       words[0] == "cache") &&
      words.size() > 1) {
    return words[0] + " " + words[1];
  }
  return words[0];
}

std::string realmOf(const Options& o) {
  switch (o.command) {
    case Command::kRealmsSet:
    case Command::kRealmsDel:
      return o.realmToChange.toString();
    case Command::kRealmsList:
    case Command::kRealmsAdd:
    case Command::kToken:
      return std::string();
    case Command::kName:
    case Command::kCacheList:
    case Command::kCacheFlush:
      if (!o.realmGiven) return "every";
      break;
    default:
      break;
  }
  return realmText(o.realmId.toString());
}

// Not an answer: the request goes to a worker, as it came.
ServiceReply forWorker() {
  ServiceReply reply;
  reply.toWorker = true;
  return reply;
}

ServiceReply jsonReply(int status, std::string body) {
  ServiceReply reply;
  reply.status = status;
  reply.contentType = kJson;
  reply.body = std::move(body);
  return reply;
}

// The engine's part: the client context of this thread, one request object, the request.
RequestOutcome runEngine(const Options& o, const ClientIdentity& client,
                         const ConfigurationSnapshot& snapshot, const SecretText& password) {
  const std::set<int> rights = client.isRoot()
                                   ? std::set<int>()
                                   : grantedRights(*snapshot.rightsView, client, nullptr);
  QORConfigurationPin pin(snapshot.message);
  applyClientContext(client, rights);
  RequestOutcome outcome;
  QORAuthMLocal authm{QORAccessProviderPtr()};
  outcome.result = runRequest(authm, o, password, &outcome.usageError);
  outcome.reply = authm.getLastReply();
  outcome.refusedRight = QORAccessChecker::getClientContext().lastRefusedRight();
  return outcome;
}

// The right that realm edits need (front/authm_local.h).
constexpr int kRightEditRealms = 14;

RequestOutcome runCommand(const Options& o, const ClientIdentity& client,
                          ConfigurationStore& store, const SecretText& password) {
  const SnapshotPtr current = store.current();
  if (!editsConfiguration(o)) return runEngine(o, client, *current, password);
  // A client without the right is refused on the snapshot in service: it never takes the lock
  // that every other edit, here and in other processes, would then wait for.
  if (!client.isRoot() &&
      grantedRights(*current->rightsView, client, nullptr).count(kRightEditRealms) == 0) {
    return runEngine(o, client, *current, password);
  }
  std::string error;
  std::unique_ptr<ConfigurationStore::Edit> edit = store.beginEdit(&error);
  if (!edit) {
    RequestOutcome outcome;
    outcome.result = qor_result::kInvalidConfig;
    outcome.reply.message = "configuration " + store.path() + ": " + error;
    return outcome;
  }
  return runEngine(o, client, *edit->snapshot(), password);
}

ServiceReply render(const Options& o, const RequestOutcome& outcome, bool wantsOutcome) {
  ServiceReply reply;
  reply.status = httpStatusOf(outcome);
  if (wantsOutcome) {
    reply.contentType = kOutcomeMediaType;
    reply.body = encodeOutcome(outcome);
    return reply;
  }
  Options json = o;
  json.json = true;
  std::ostringstream ignored;  // the error line is for a terminal; the body says it all
  {
    OutputBuffer out(&reply.body);
    printOutcome(json, outcome, out, ignored);
  }
  reply.contentType = kJson;
  if (reply.status == 401) reply.headers.emplace_back("WWW-Authenticate", "QOR-Password");
  return reply;
}

ServiceReply usageRefusal(const std::string& text, bool wantsOutcome) {
  RequestOutcome outcome;
  outcome.result = qor_result::kFailed;
  outcome.usageError = text;
  Options none;
  return render(none, outcome, wantsOutcome);
}

}  // namespace

ServiceReply refusal(int status, const std::string& message) {
  std::string body;
  {
    OutputBuffer out(&body);
    printJsonFailure(qor_result::kFailed, message, out);
  }
  return jsonReply(status, std::move(body));
}

namespace {

// The engine's answer, through the directory cache where the service keeps one.
RequestOutcome runThroughCache(const Options& o, const ClientIdentity& client,
                               const RequestServices& services, const SecretText& password) {
  ConfigurationStore& store = services.store;
  const EngineRun engine = [&] { return runCommand(o, client, store, password); };
  return services.cache == nullptr
             ? engine()
             : answerThroughCache(o, client, store.current(), password, *services.cache,
                                  services.directory, engine);
}

// The outcome form of a listing, batch by batch: each batch a frame through the stream.
class OutcomeFrames : public QORPrincipalSink {
 public:
  explicit OutcomeFrames(ResponseStream& stream) : stream_(stream) {}
  int take(const QORMessage& batch) override {
    if (stream_.send(kOutcomeStreamMediaType, encodeBatchFrame(batch))) return qor_result::kOk;
    setErrorMessage("the client no longer reads the answer");
    return qor_result::kFailed;
  }

 private:
  ResponseStream& stream_;
};

// A listing whose reply body goes out batch by batch while the listing runs: the JSON object
// that qorauth --json prints, or the outcome's frames, one part per batch through the
// request's stream; the worker holds one batch, never the listing. The status is 200 once a
// part is out: a failure after it is told in the body's end, as qorauth tells it. A listing
// that ends before its first batch is answered whole, as any request.
ServiceReply answerListing(const ServiceRequest& request, const Options& o,
                           const ClientIdentity& client, const RequestServices& services,
                           const SecretText& password, RequestLogEntry* entry) {
  ResponseStream& stream = *request.stream;
  Options json = o;
  json.json = true;
  std::string text;
  OutputBuffer out(&text);
  ListingPrinter printer(json, out, [&] {
    const bool sent = stream.send(kJson, std::move(text));
    text.clear();
    return sent;
  });
  OutcomeFrames frames(stream);
  RequestOutcome outcome;
  {
    QORPrincipalSinkScope sink(request.wantsOutcome ? static_cast<QORPrincipalSink*>(&frames)
                                                    : &printer);
    outcome = runThroughCache(o, client, services, password);
  }
  entry->result = outcome.usageError.empty() ? outcome.result : qor_result::kFailed;
  if (!stream.started()) return render(o, outcome, request.wantsOutcome);
  ServiceReply reply;
  reply.streamed = true;
  reply.contentType = stream.contentType();
  if (request.wantsOutcome) {
    reply.body = encodeEndFrame(outcome);
    return reply;
  }
  std::ostringstream ignored;  // the error line is for a terminal; the body says it all
  printOutcome(json, outcome, out, ignored, &printer);
  out.Flush();
  reply.body = std::move(text);
  return reply;
}

// The command of a routed request, once its words have been read.
// `inlineOnly`: on an I/O thread; a reply with `toWorker` set when the request is a worker's.
ServiceReply answerCommand(const ServiceRequest& request, const Options& options,
                           const RequestFields& fields, const RequestServices& services,
                           RequestLogEntry* entry, bool inlineOnly) {
  const Clock::time_point begun = Clock::now();
  ConfigurationStore& store = services.store;
  if (fields.passwordGiven != commandNeedsPassword(options)) {
    return usageRefusal(entry->command + (fields.passwordGiven
                                              ? ": this request takes no password"
                                              : ": this request needs the password in the body "
                                                "(\"password\")"),
                        request.wantsOutcome);
  }
  if (inlineOnly && !mayAnswerWithoutBlocking(options, request.peer.uid, services)) {
    return forWorker();
  }
  entry->realm = realmOf(options);
  const ClientIdentity client = identityOf(request.peer.uid, request.peer.gid);
  // A lookup of one name in a cached realm is kept whole by the cache, so it is answered whole;
  // a listing of all is never kept, and streams.
  if (request.stream != nullptr && isListing(options) &&
      (services.cache == nullptr || options.name.empty())) {
    return answerListing(request, options, client, services, fields.password, entry);
  }
  // The delay PAM asks for after a wrong password holds this client's answer, not the worker.
  const QORFailDelayDeferral pamDelay;
  GuardedOutcome guarded;
  if (options.command == Command::kFaillock) {
    if (services.guard == nullptr) return refusal(501, "faillock: this service keeps no counts");
    guarded.outcome = faillockOutcome(options, client, store, services.guard->throttle);
  } else if (services.guard != nullptr && options.command == Command::kAuthenticate) {
    // The throttle counts what the cache answers too: a wrong password offline is a failure.
    guarded = guardedLogin(options, client, request.peer.uid, entry->realm, store,
                           services.guard->throttle,
                           [&] { return runThroughCache(options, client, services, fields.password); });
  } else if (inlineOnly) {
    std::optional<RequestOutcome> outcome = outcomeWithoutBlocking(
        options, client, services,
        [&] { return runThroughCache(options, client, services, fields.password); });
    if (!outcome) return forWorker();
    guarded.outcome = std::move(*outcome);
  } else {
    guarded.outcome = runThroughCache(options, client, services, fields.password);
  }
  if (services.guard != nullptr) {
    auditRequest(services.guard->audit, options, guarded, request.peer.uid, request.peer.pid);
  }
  const RequestOutcome& outcome = guarded.outcome;
  entry->result = outcome.usageError.empty() ? outcome.result : qor_result::kFailed;
  ServiceReply reply = render(options, outcome, request.wantsOutcome);
  if (guarded.delay.count() > 0) reply.notBefore = begun + guarded.delay;
  if (pamDelay.delay().count() > 0) {
    reply.notBefore = std::max(reply.notBefore, Clock::now() + pamDelay.delay());
  }
  if (guarded.retryAfterSeconds > 0) {
    reply.headers.emplace_back("Retry-After", std::to_string(guarded.retryAfterSeconds));
  }
  return reply;
}

ServiceReply metricsReply(const RequestServices& services) {
  const MetricsPageParts parts{services.metrics, services.store.reloadCounts(),
                               services.directory.counts()};
  ServiceReply reply;
  reply.contentType = kMetricsMediaType;
  reply.body = metricsPage(parts);
  return reply;
}

ServiceReply answer(ServiceRequest& request, RequestFields& fields,
                    const RequestServices& services, RequestLogEntry* entry, bool inlineOnly) {
  if (request.read && !inlineOnly) {
    entry->command = request.read->command;
    return answerCommand(request, request.read->options, fields, services, entry, false);
  }
  ConfigurationStore& store = services.store;
  std::string path, error;
  if (readRequestFields(request.method, request.target, request.contentType, &request.body, &path,
                        &fields, &error) != 0) {
    return refusal(400, error);
  }
  const RoutedRequest routed = routeRequest(request.method, path, fields);
  entry->command = routed.health ? "health" : routed.metrics ? "metrics" : commandOf(routed.words);
  if (routed.refusal != 0) {
    ServiceReply reply = refusal(routed.refusal, routed.error);
    if (!routed.allow.empty()) reply.headers.emplace_back("Allow", routed.allow);
    return reply;
  }
  // The health report and the page ask the directory registry and the accounts.
  if (inlineOnly && (routed.health || routed.metrics)) return forWorker();
  if (routed.health) {
    return jsonReply(200, healthReport(identityOf(request.peer.uid, request.peer.gid), store));
  }
  if (routed.metrics) return metricsReply(services);
  Options options;
  if (requestOptions(routed.words, &options, &error) != 0) {
    return usageRefusal(error, request.wantsOutcome);
  }
  ServiceReply reply = answerCommand(request, options, fields, services, entry, inlineOnly);
  // Only a request without a body is tried here, so what the worker needs of its fields (no
  // password) is what a new reading gives.
  if (reply.toWorker && !fields.passwordGiven) {
    request.read = ReadCommand{entry->command, std::move(options)};
  }
  return reply;
}

// The whole request, logged and counted; unless `inlineOnly` found it a worker's.
ServiceReply handle(ServiceRequest& request, const RequestServices& services, bool inlineOnly) {
  const Clock::time_point start = Clock::now();
  RequestLogEntry entry;
  entry.uid = request.peer.uid;
  entry.pid = request.peer.pid;
  RequestFields fields;
  ServiceReply reply = answer(request, fields, services, &entry, inlineOnly);
  fields.password.wipe();
  if (reply.toWorker) return reply;
  wipeText(&request.body);
  if (reply.status != 200 && entry.result == 0) entry.result = qor_result::kFailed;
  entry.status = reply.status;
  entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  services.log.write(entry);
  services.metrics.requestAnswered(entry.command, entry.result, entry.duration);
  return reply;
}

}  // namespace

ServiceReply handleRequest(ServiceRequest& request, const RequestServices& services) {
  return handle(request, services, false);
}

std::optional<ServiceReply> handleRequestInline(ServiceRequest& request,
                                                const RequestServices& services) {
  // A body is a password or a change: never one of these, and it stays whole for the worker.
  if (request.method != "GET" || !request.body.empty() || !mayAnswerAnyWithoutBlocking(services)) {
    return std::nullopt;
  }
  ResponseStream* const stream = request.stream;
  request.stream = nullptr;
  ServiceReply reply = handle(request, services, true);
  request.stream = stream;
  if (reply.toWorker) return std::nullopt;
  services.metrics.requestAnsweredInline();
  return reply;
}
