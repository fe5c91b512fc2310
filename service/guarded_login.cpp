#include "service/guarded_login.h"

#include <algorithm>
#include <vector>

#include "framework/base/result_codes.h"
#include "host/audit_events.h"
#include "host/faillock_answer.h"
#include "host/reply_layout.h"

namespace {

// The right that logins need (front/authm_local.h), and the right to read and clear the
// counts of failed logins, which is the service's own.
constexpr int kRightAuthenticate = 47;
constexpr int kRightFaillock = 48;

// A guess that failed: a refused password, or no realm that took it. A request refused for a
// missing right, or a directory that could not be asked, is no guess.
bool failedLogin(const RequestOutcome& outcome) {
  return outcome.usageError.empty() &&
         (outcome.result == qor_result::kAuthFailed ||
          (outcome.result == qor_result::kAccessDenied && outcome.refusedRight == 0));
}

RequestOutcome lockedOutcome(long seconds) {
  RequestOutcome outcome;
  outcome.result = qor_result::kTemporarilyLocked;
  outcome.reply.result = outcome.result;
  outcome.reply.message =
      "account temporarily locked, try again in " + std::to_string(seconds) + " s";
  return outcome;
}

}  // namespace

// A locked name is answered without asking any realm, so that a locked unknown name and a
// locked account answer alike; every failure is answered no sooner than the failure delay after
// the request began, whichever realm (or none) refused it.
GuardedOutcome guardedLogin(const Options& o, const ClientIdentity& client, uid_t uid,
                            const std::string& realm, ConfigurationStore& store,
                            LoginThrottle& throttle, const std::function<RequestOutcome()>& run) {
  GuardedOutcome g;
  const bool mayLogIn =
      client.isRoot() ||
      grantedRights(*store.current()->rightsView, client, nullptr).count(kRightAuthenticate) != 0;
  if (!mayLogIn) {
    g.outcome = run();
    g.lockout = "none";
    return g;
  }
  const LoginThrottle::Verdict verdict = throttle.check(realm, o.name, uid);
  g.delay = verdict.delay;
  if (verdict.locked) {
    g.outcome = lockedOutcome(verdict.retryAfterSeconds);
    g.lockout = "locked";
    g.retryAfterSeconds = verdict.retryAfterSeconds;
  } else {
    g.outcome = run();
    // Only a success resets the count and only a guess adds to it: a directory that could not
    // be asked does neither.
    if (g.outcome.result == qor_result::kOk || failedLogin(g.outcome)) {
      g.lockout = throttle.record(realm, o.name, uid, g.outcome.result != qor_result::kOk);
    } else {
      g.lockout = "none";
    }
  }
  if (g.outcome.result != qor_result::kOk) {
    g.delay = std::max(g.delay, throttle.settings().failureDelay);
  }
  return g;
}

void auditRequest(const AuditLog& audit, const Options& o, const GuardedOutcome& g, uid_t uid,
                  pid_t pid) {
  AuditEvent event;
  if (!auditEventOf(o, g.outcome, static_cast<long>(uid), static_cast<long>(pid), &event)) {
    return;
  }
  event.lockout = g.lockout;
  audit.write(event);
}

// faillock [NAME] [--realm ID] [--reset]: the throttle's counts, for a client with its right.
RequestOutcome faillockOutcome(const Options& o, const ClientIdentity& client,
                               ConfigurationStore& store, LoginThrottle& throttle) {
  RequestOutcome outcome;
  if (!client.isRoot() &&
      grantedRights(*store.current()->rightsView, client, nullptr).count(kRightFaillock) == 0) {
    outcome.result = qor_result::kAccessDenied;
    outcome.refusedRight = kRightFaillock;
    outcome.reply.result = outcome.result;
    return outcome;
  }
  const std::string realm = o.realmGiven ? realmText(o.realmId.toString()) : std::string();
  std::vector<FaillockRow> rows;
  for (const LoginThrottle::Count& c : throttle.counts(realm, o.name)) {
    rows.push_back({c.name, c.realm, c.failures, c.lockedForSeconds});
  }
  const int64_t cleared = o.reset ? static_cast<int64_t>(throttle.reset(realm, o.name)) : -1;
  outcome.reply.answer = faillockAnswer(rows, cleared);
  outcome.reply.answered = true;
  return outcome;
}
