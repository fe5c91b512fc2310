// Environments that the agent manages: the local one (the machine itself; its id is kept in the
// agent configuration, its host name is the machine's short host name) and hosted ones listed
// in the configuration (1307 / 1102 / 1103 with 1104 id, 1105 parent id, 1106 host name).
//
// Threads: envCache() may be called from several threads; a cache it returns is never changed
// afterwards (a change of configuration makes a new one), so it may be read concurrently.
#pragma once

#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/base/optional_property.h"

class QORMessage;

class QOR_FRAMEWORK_API QOREnvironmentConfig {
 public:
  QOROptionalProperty<std::string> hostname;
  // Copies the host name into *out (absent when unknown); 0.
  int getHostname(QOROptionalProperty<std::string>* out) const;
};

class QOR_FRAMEWORK_API QOREnvironment {
 public:
  QOREID eid;
  QOREID parentEid;
  QOREnvironmentConfig config;

  const QOREID& getParentEID() const { return parentEid; }
  const QOREnvironmentConfig& getConfig() const { return config; }
};

class QOR_FRAMEWORK_API QOREnvCache : public boost::intrusive_ref_counter<QOREnvCache> {
 public:
  // A shared copy of the environment, or an empty pointer when the cache has none of that id.
  boost::shared_ptr<QOREnvironment> getEnvCopy(const QOREID& eid) const;
  // The environment itself, without a copy, or null. Valid while the caller holds the cache
  // and nobody puts into it: for a quick look at one field.
  const QOREnvironment* findEnv(const QOREID& eid) const;
  // The same for the local environment of the configuration the cache was loaded from, so that
  // a caller need not read its id from the configuration again.
  const QOREnvironment* findLocalEnv() const;
  void put(const QOREnvironment& env);
  // Rebuilds the cache from a configuration message: the local environment (id 1101, the
  // machine's short host name, no parent) and the hosted environments it lists.
  void loadFrom(const QORMessage& config);

 private:
  std::map<QOREID, QOREnvironment> envs_;
  QOREID localEid_;  // invalid when the configuration names no valid local environment
};

// The agent's environment cache: empty until a local configuration with a message has been
// loaded (QORConfiguration::getLocalConfig), then the environments it describes.
QOR_FRAMEWORK_API boost::intrusive_ptr<QOREnvCache> envCache();

// The machine's short host name (up to the first dot), as gethostname(2) gives it.
QOR_FRAMEWORK_API std::string getMachineHostname();
