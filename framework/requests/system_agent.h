// The agent's system interface, as the engine uses it: handing over a changed configuration.
//
// Threads: one caller at a time, as the request object that makes it.
#pragma once

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/requests/handles.h"

class QORConfiguration;

class QOR_FRAMEWORK_API QORSystemAgent {
 public:
  QORSystemAgent(const QOREID& eid, QORAccessProviderPtr accessProvider);
  // Hands the configuration to the agent of the access provider; 0 on success. On refusal
  // (or without access provider) the last error data holds the reason.
  int setConfiguration(const QORConfiguration& configuration);

 private:
  QOREID eid_;
  QORAccessProviderPtr accessProvider_;
};
