// Which HTTP status a request's outcome answers with: the class of the outcome, while the body
// carries its exact result and message (README "The agent service" holds the table).
//
//   200 result 0                          400 a usage error; 400 "empty name set"
//   401 authentication failed (-2)        403 access denied (414); insufficient access (-24)
//   404 not found (-5, -9, -21)           409 exists (-20)
//   422 refused by the schema or a constraint (-22, -23)
//   501 not implemented (-7)              502 the directory cannot be reached, or refused the
//   504 the directory did not answer          service login (-7 with that message)
//   500 every other failure (-1, -8, ...)
//
// Threads: a plain function.
#pragma once

#include "host/request_outcome.h"

int httpStatusOf(const RequestOutcome& outcome);
