/*
 * Links each thread's deferrals into a stack through outer_; take() notes delays in the top one.
 */
#include "framework/accounts/fail_delay_deferral.h"

#include <algorithm>

namespace {

thread_local QORFailDelayDeferral* innermost = nullptr;

}  // namespace

QORFailDelayDeferral::QORFailDelayDeferral() : outer_(innermost) { innermost = this; }

// Correct only if deferrals end in reverse order of their making.
QORFailDelayDeferral::~QORFailDelayDeferral() { innermost = outer_; }

bool QORFailDelayDeferral::take(std::chrono::microseconds delay) {
  if (innermost == nullptr) return false;
  innermost->delay_ = std::max(innermost->delay_, delay);
  return true;
}
