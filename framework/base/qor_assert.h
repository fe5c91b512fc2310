// Contract checks. QOR_ASSERT logs the failed condition with its place and yields false, so that
// the caller ends with an error instead of going on:
//
//   if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
#pragma once

#include "framework/base/export.h"

QOR_FRAMEWORK_API void qorAssertFailed(const char* condition, const char* file, int line);

#define QOR_ASSERT(cond) \
  ((cond) ? true : (qorAssertFailed(#cond, __FILE__, __LINE__), false))
