// One checker per thread: the host sets the rights of the client whose request the thread is
// serving, and nothing of one client can leak into another's checks.
#include "framework/requests/access_checker.h"
#include "framework/base/result_codes.h"

#include <utility>

QORAccessChecker& QORAccessChecker::getClientContext() {
  thread_local QORAccessChecker context;
  return context;
}

int QORAccessChecker::accessCheck(int right) {
  if (all_ || rights_.count(right) != 0) return qor_result::kOk;
  lastRefused_ = right;
  return qor_result::kAccessDenied;
}

void QORAccessChecker::setRights(std::set<int> rights) {
  rights_ = std::move(rights);
  lastRefused_ = 0;
}

void QORAccessChecker::grantAll(bool all) { all_ = all; }
