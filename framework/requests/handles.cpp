/*
 * Stores a configuration's message in the configuration file by default and turns a failure into
 * both an error text and the thread's last error data; the other handle types only get their
 * destructors here.
 */
#include "framework/requests/handles.h"

#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/requests/request_error.h"

QORAccessProviderPrototype::~QORAccessProviderPrototype() = default;

// The host's own agent keeps its configuration in the configuration file; agents that store it
// elsewhere override this.
int QORAccessProviderPrototype::setConfiguration(const QORConfiguration& configuration) {
  const QORMessage* message = configuration.getMessage();
  if (message == nullptr) {
    setErrorMessage("No configuration message to store");
    setLastErrorData(QORRequestErrorData(qor_result::kFailed, getErrorMessage()));
    return qor_result::kFailed;
  }
  if (saveMessageToConfigurationFile(*message) != 0) {
    // The text copied is whatever the error message holds after the save, so nothing may overwrite
    // it in between.
    setLastErrorData(QORRequestErrorData(qor_result::kFailed, getErrorMessage()));
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}

QORRequestHandlerPrototype::~QORRequestHandlerPrototype() = default;

QORConnectionPrototype::~QORConnectionPrototype() = default;
