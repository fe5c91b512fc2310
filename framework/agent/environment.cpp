// The environment cache is rebuilt as a new object whenever the local configuration changes,
// so a cache that a caller still holds stays consistent while it is in use.
#include "framework/agent/environment.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include <boost/make_shared.hpp>

#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"

namespace {

std::mutex cacheMutex;
boost::intrusive_ptr<QOREnvCache> currentCache;

// Reads a GUID child without disturbing the caller's error text: a malformed environment entry
// is skipped, not a failure of whoever asked.
[[nodiscard]] bool readId(const QORMessageIterator& at, uint32_t tag, QORGUID* out) {
  auto it = at.clone();
  if (it->enterChild(tag) != 0) return false;
  const std::string saved = getErrorMessage();
  const bool ok = QORGUID::Reader::read(*it, out) == 0;
  setErrorMessage("%s", saved.c_str());
  return ok;
}

// One 1103 entry: 1104 id (required, valid), 1105 parent id and 1106 host name (optional, but
// well-formed when present).
[[nodiscard]] bool readHosted(const QORMessageIterator& entry, QOREnvironment* env) {
  QORGUID id;
  if (!readId(entry, qor_tag::kEnvironmentId, &id) || !id.isValid()) return false;
  env->eid = QOREID(id);
  auto probe = entry.clone();
  if (probe->enterChild(qor_tag::kEnvironmentParentId) == 0) {
    QORGUID parent;
    if (!readId(entry, qor_tag::kEnvironmentParentId, &parent)) return false;
    env->parentEid = QOREID(parent);
  }
  probe = entry.clone();
  if (probe->enterChild(qor_tag::kEnvironmentHostname) == 0) {
    std::string hostname;
    if (probe->getString(&hostname) != 0) return false;
    env->config.hostname = hostname;
  }
  return true;
}

}  // namespace

int QOREnvironmentConfig::getHostname(QOROptionalProperty<std::string>* out) const {
  if (out == nullptr) return invalidArgument();
  *out = hostname;
  return qor_result::kOk;
}

boost::shared_ptr<QOREnvironment> QOREnvCache::getEnvCopy(const QOREID& eid) const {
  const auto found = envs_.find(eid);
  if (found == envs_.end()) return {};
  return boost::make_shared<QOREnvironment>(found->second);
}

const QOREnvironment* QOREnvCache::findEnv(const QOREID& eid) const {
  const auto found = envs_.find(eid);
  return found == envs_.end() ? nullptr : &found->second;
}

const QOREnvironment* QOREnvCache::findLocalEnv() const {
  return localEid_.isValid() ? findEnv(localEid_) : nullptr;
}

void QOREnvCache::put(const QOREnvironment& env) { envs_[env.eid] = env; }

void QOREnvCache::loadFrom(const QORMessage& config) {
  envs_.clear();
  localEid_ = QOREID();
  auto it = config.createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0) return;

  QORGUID localId;
  if (readId(*it, qor_tag::kLocalEnvironmentId, &localId) && localId.isValid()) {
    QOREnvironment local;
    local.eid = QOREID(localId);
    local.config.hostname = getMachineHostname();
    put(local);
    localEid_ = local.eid;
  }

  if (it->enterChild(qor_tag::kEnvironmentList) != 0) return;
  if (it->enterFirstChildTagged(qor_tag::kEnvironment) != 0) return;
  do {
    QOREnvironment hosted;
    // The local environment is the machine itself; a listed entry cannot redefine it.
    if (readHosted(*it, &hosted) && envs_.count(hosted.eid) == 0) put(hosted);
  } while (it->nextSiblingTagged(qor_tag::kEnvironment) == 0);
}

namespace {

// Rebuilds the cache from `message`; a null message empties it.
void rebuildEnvCache(const QORMessage* message) {
  boost::intrusive_ptr<QOREnvCache> cache;
  if (message != nullptr) {
    cache.reset(new QOREnvCache());  // intrusive: the count lives in the object
    cache->loadFrom(*message);
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  currentCache = std::move(cache);
}

}  // namespace

boost::intrusive_ptr<QOREnvCache> envCache() {
  // The cache follows the local configuration from the first call on: registering builds it
  // from the message in effect, and getLocalConfig loads the file (and so the cache) if no
  // message has been loaded or set yet.
  static const bool following = [] {
    QORConfiguration::addLocalMessageListener(rebuildEnvCache);
    return true;
  }();
  (void)following;
  QORConfiguration::getLocalConfig();
  std::lock_guard<std::mutex> lock(cacheMutex);
  return currentCache;
}

std::string getMachineHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
  std::string full(name);
  const size_t dot = full.find('.');
  return dot == std::string::npos ? full : full.substr(0, dot);
}
