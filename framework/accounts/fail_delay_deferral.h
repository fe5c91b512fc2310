// Where the delay goes that PAM's modules ask for after a failed password check (pam_unix: 2 s).
// By default the thread that made the check sleeps it, once the transaction's lock is released.
// A host whose threads serve many clients (the agent service) holds a deferral on the thread for
// the length of one request instead: the delay is then noted in it and not slept, and the host
// holds that client's answer back for as long, so that a wrong password costs the client the
// delay and costs no worker anything.
//
// Threads: a deferral belongs to the thread that made it and covers that thread alone; deferrals
// on one thread nest, the innermost takes the delays.
#pragma once

#include <chrono>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORFailDelayDeferral {
 public:
  QORFailDelayDeferral();
  ~QORFailDelayDeferral();
  QORFailDelayDeferral(const QORFailDelayDeferral&) = delete;
  QORFailDelayDeferral& operator=(const QORFailDelayDeferral&) = delete;

  // The longest delay asked for on this thread since the deferral was made; zero when none.
  std::chrono::microseconds delay() const { return delay_; }

  // Called by the password check: true when a deferral on this thread took `delay`, false when
  // the caller must sleep it itself.
  static bool take(std::chrono::microseconds delay);

 private:
  std::chrono::microseconds delay_{0};
  QORFailDelayDeferral* outer_;
};
