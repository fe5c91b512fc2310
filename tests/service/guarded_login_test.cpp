// Which outcomes of a login the throttle counts: a refused password and "no realm took it" are
// guesses; a success resets; a directory that could not be asked, or a client without the right
// to log in, neither counts nor resets. Every failure waits for the failure delay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/result_codes.h"
#include "service/guarded_login.h"

namespace {

struct Step {
  int result;
  int refusedRight;
  const char* lockout;  // what the guard says after it
};

RequestOutcome outcomeOf(const Step& s) {
  RequestOutcome o;
  o.result = s.result;
  o.refusedRight = s.refusedRight;
  return o;
}

TEST(GuardedLogin, OnlyGuessesCountAndOnlyASuccessResets) {
  using namespace qor_result;
  const std::vector<std::vector<Step>> sequences = {
      {{kAuthFailed, 0, "counted"}, {kAuthFailed, 0, "counted"}, {kAuthFailed, 0, "locked"}},
      {{kAuthFailed, 0, "counted"}, {kNotImplemented, 0, "none"}, {kAuthFailed, 0, "counted"},
       {kAccessDenied, 0, "locked"}},
      {{kAuthFailed, 0, "counted"}, {kAuthFailed, 0, "counted"}, {kOk, 0, "none"},
       {kAuthFailed, 0, "counted"}, {kAuthFailed, 0, "counted"}},
      {{kAccessDenied, 47, "none"}, {kAccessDenied, 47, "none"}, {kAccessDenied, 47, "none"},
       {kAuthFailed, 0, "counted"}},
  };
  ThrottleSettings settings;
  settings.maxFailures = 3;
  ConfigurationStore store("/nonexistent/agent.xml");
  ClientIdentity root;
  Options login;
  login.name = "jdoe";
  for (size_t i = 0; i < sequences.size(); ++i) {
    SCOPED_TRACE("sequence " + std::to_string(i));
    LoginThrottle throttle(settings, [] { return int64_t{1000}; }, nullptr);
    for (const Step& step : sequences[i]) {
      const GuardedOutcome g = guardedLogin(login, root, 0, "system", store, throttle,
                                            [&] { return outcomeOf(step); });
      EXPECT_EQ(g.lockout, step.lockout) << "after result " << step.result;
      EXPECT_EQ(g.delay >= settings.failureDelay, step.result != kOk);
    }
  }
}

}  // namespace
