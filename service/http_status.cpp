/*
 * Maps an outcome to a status in three steps: a usage error decides first, then the result code,
 * and for kNotImplemented the text of the reply message. The mapping has no state and changes
 * nothing.
 */
#include "service/http_status.h"

#include "framework/base/result_codes.h"

namespace {

bool says(const RequestOutcome& outcome, const char* text) {
  return outcome.reply.message.find(text) != std::string::npos;
}

// -7 stands for several things (result_codes.h): the directory back end's texts tell an
// unreachable directory from a request that no back end implements.
int notImplementedStatus(const RequestOutcome& outcome) {
  // These are substring matches on the message, so rewording one of those texts where it is
  // produced would silently turn its 504 or 502 into 501.
  if (says(outcome, "did not answer in time")) return 504;
  if (says(outcome, "cannot reach its directory") || says(outcome, "refused the service login")) {
    return 502;
  }
  return 501;
}

}  // namespace

int httpStatusOf(const RequestOutcome& outcome) {
  // Tested before the result, so a usage error gives 400 whatever code the outcome carries.
  if (!outcome.usageError.empty()) return 400;
  switch (outcome.result) {
    case qor_result::kOk:
      return 200;
    case qor_result::kEmptyNameSet:
      return 400;
    case qor_result::kAuthFailed:
      return 401;
    case qor_result::kAccessDenied:
    case qor_result::kInsufficientAccess:
    case qor_result::kAccountLocked:
    case qor_result::kPasswordExpired:
    case qor_result::kAccountDisabled:
    case qor_result::kLoginRestricted:
      return 403;
    case qor_result::kTemporarilyLocked:
      return 429;
    case qor_result::kNotFound:
    case qor_result::kRealmNotFound:
    case qor_result::kNoSuchEntry:
      return 404;
    case qor_result::kEntryExists:
      return 409;
    case qor_result::kConstraintViolation:
    case qor_result::kSchemaViolation:
      return 422;
    case qor_result::kNotImplemented:
      return notImplementedStatus(outcome);
    // A code not listed above, including one added later, answers 500 until it gets a case.
    default:
      return 500;
  }
}
