// A failed contract check is logged, not fatal: the agent serves other clients and the caller
// ends its operation with an error.
#include "framework/base/qor_assert.h"

#include "framework/base/log.h"

void qorAssertFailed(const char* condition, const char* file, int line) {
  Log("assertion failed: %s at %s:%d", condition != nullptr ? condition : "?",
      file != nullptr ? file : "?", line);
}
