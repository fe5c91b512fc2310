/*
 * Forwards a changed configuration to the access provider it shares ownership of and returns that
 * provider's result unchanged; without a provider it fails and records the reason itself.
 */
#include "framework/requests/system_agent.h"

#include <utility>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/requests/request_error.h"

QORSystemAgent::QORSystemAgent(const QOREID& eid, QORAccessProviderPtr accessProvider)
    : eid_(eid), accessProvider_(std::move(accessProvider)) {}

int QORSystemAgent::setConfiguration(const QORConfiguration& configuration) {
  if (!accessProvider_) {
    setErrorMessage("No agent to take the configuration");
    setLastErrorData(QORRequestErrorData(qor_result::kFailed, getErrorMessage()));
    return qor_result::kFailed;
  }
  return accessProvider_->setConfiguration(configuration);
}
