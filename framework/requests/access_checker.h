// Rights of the calling client. The host sets the client context of the thread before each
// request; operations ask it for the numbered right they need.
//
// Rights in use: 13 read realms, 14 change realms, 45 query principals, 46 change principals,
// 47 authenticate.
//
// Threads: one checker per thread (thread_local), shared by nothing: a thread that serves one
// client after another (the agent service's workers) sets the context anew for each request.
#pragma once

#include <set>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORAccessChecker {
 public:
  // The checker of the client that the calling thread serves.
  static QORAccessChecker& getClientContext();

  // 0 when the client holds `right`; 414 otherwise (and the refused right is remembered).
  int accessCheck(int right);

  void setRights(std::set<int> rights);
  void grantAll(bool all);
  // The right most recently refused, or 0.
  int lastRefusedRight() const { return lastRefused_; }

 private:
  std::set<int> rights_;
  bool all_ = false;
  int lastRefused_ = 0;
};
