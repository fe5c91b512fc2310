#include "front/authm_local.h"

#include "framework/requests/access_checker.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"

QORAuthMLocal::QORAuthMLocal(QORAccessProviderPtr accessProvider)
    : QORRequestModificatorLocal<QORAuthM>(accessProvider), manager_(accessProvider) {}

QORAuthMLocal::~QORAuthMLocal() = default;

bool QORAuthMLocal::openCommand(bool argumentsValid, int right, int* result) {
  beginCommand();
  // A broken contract still ends its command, so that the caller gets a result and a reason
  // instead of an operation that goes on with a null output.
  if (!argumentsValid) {
    *result = endCommand(QORRequestErrorData(invalidArgument(), ""));
    return false;
  }
  if (right != kNoRight && QORAccessChecker::getClientContext().accessCheck(right) != 0) {
    *result = endCommand(QORRequestErrorData(qor_result::kAccessDenied, ""));
    return false;
  }
  return true;
}

int QORAuthMLocal::endWith(int code) { return endCommand(QORRequestErrorData(code, "")); }
