// Framework handles: intrusively counted objects that the agent hands the engine.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include "framework/base/export.h"

class QORConfiguration;

// The agent's access to itself. A request object made with one stores configuration through
// the agent (QORSystemAgent); without one, straight into the configuration file.
class QOR_FRAMEWORK_API QORAccessProviderPrototype
    : public boost::intrusive_ref_counter<QORAccessProviderPrototype> {
 public:
  virtual ~QORAccessProviderPrototype();
  // The agent takes a changed configuration. The host's own agent stores it into the
  // configuration file by safe replacement. 0 on success; otherwise the last error data holds
  // the reason.
  virtual int setConfiguration(const QORConfiguration& configuration);
};

class QOR_FRAMEWORK_API QORRequestHandlerPrototype
    : public boost::intrusive_ref_counter<QORRequestHandlerPrototype> {
 public:
  virtual ~QORRequestHandlerPrototype();
};

class QOR_FRAMEWORK_API QORConnectionPrototype
    : public boost::intrusive_ref_counter<QORConnectionPrototype> {
 public:
  virtual ~QORConnectionPrototype();
};

using QORAccessProviderPtr = boost::intrusive_ptr<QORAccessProviderPrototype>;
using QORRequestHandlerPtr = boost::intrusive_ptr<QORRequestHandlerPrototype>;
using QORConnectionPtr = boost::intrusive_ptr<QORConnectionPrototype>;
