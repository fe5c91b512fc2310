// The local configuration is process-wide: loaded once from the configuration file on first
// use, or set by the host. A file that cannot be read leaves no message (the reason goes to the
// log), and callers then run with what they have built in.
#include "framework/agent/configuration.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/base/result_codes.h"
#include "framework/files/file_lock.h"
#include "framework/files/file_replace.h"
#include "framework/messages/message_tags.h"

namespace {

constexpr const char* kDefaultConfigurationFile = "/etc/qor-agent/agent.xml";

std::mutex pathMutex;
bool pathSet = false;
std::string configurationPath;

std::mutex localMutex;
bool localLoaded = false;
std::vector<QORConfiguration::LocalMessageListener> localListeners;  // under localMutex

void notifyLocalListeners(const QORMessage* message) {
  for (const auto& listener : localListeners) listener(message);
}

// A request's pin: what localSnapshot() answers on this thread while it is set.
struct ThreadPin {
  bool pinned = false;
  QORConfiguration::Snapshot snapshot;
};
thread_local ThreadPin threadPin;

// The one local configuration, without loading it: setting or forgetting it must not read the
// file first.
QORConfiguration& localInstance() {
  static QORConfiguration local(nullptr);
  return local;
}

}  // namespace

std::string getConfigurationFile() {
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    if (pathSet) return configurationPath;
  }
  const char* fromEnv = std::getenv("QOR_AGENT_CONFIG");
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
  return kDefaultConfigurationFile;
}

void setConfigurationFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(pathMutex);
  configurationPath = path;
  pathSet = true;
}

QORConfiguration::~QORConfiguration() = default;

QORConfiguration& QORConfiguration::getLocalConfig() {
  QORConfiguration& local = localInstance();
  std::lock_guard<std::mutex> lock(localMutex);
  if (!localLoaded) {
    localLoaded = true;
    const std::string path = getConfigurationFile();
    std::unique_ptr<QORMessage> message;
    // Loading must not leave its failure text behind for whatever the caller does next.
    const std::string saved = getErrorMessage();
    if (QORMessage::loadFromFile(path, &message) != 0) {
      Log("No local agent configuration: %s", getErrorMessage().c_str());
      message.reset();
    }
    setErrorMessage("%s", saved.c_str());
    local.owned_ = Snapshot(std::move(message));
    local.message_ = local.owned_.get();
    notifyLocalListeners(local.message_);
  }
  return local;
}

QORConfiguration::Snapshot QORConfiguration::localSnapshot() {
  if (threadPin.pinned) return threadPin.snapshot;
  QORConfiguration& local = getLocalConfig();
  std::lock_guard<std::mutex> lock(localMutex);
  return local.owned_;
}

void QORConfiguration::setLocalSnapshot(Snapshot message) {
  QORConfiguration& local = localInstance();
  std::lock_guard<std::mutex> lock(localMutex);
  localLoaded = true;
  local.owned_ = std::move(message);
  local.message_ = local.owned_.get();
  notifyLocalListeners(local.message_);
}

void QORConfiguration::setLocalMessage(std::unique_ptr<QORMessage> message) {
  setLocalSnapshot(Snapshot(std::move(message)));
}

QORConfigurationPin::QORConfigurationPin(QORConfiguration::Snapshot snapshot)
    : previous_(std::move(threadPin.snapshot)), previousPinned_(threadPin.pinned) {
  threadPin.snapshot = std::move(snapshot);
  threadPin.pinned = true;
}

QORConfigurationPin::~QORConfigurationPin() {
  threadPin.snapshot = std::move(previous_);
  threadPin.pinned = previousPinned_;
}

void QORConfiguration::resetLocalConfig() {
  QORConfiguration& local = localInstance();
  std::lock_guard<std::mutex> lock(localMutex);
  local.owned_.reset();
  local.message_ = nullptr;
  localLoaded = false;
  notifyLocalListeners(nullptr);
}

void QORConfiguration::addLocalMessageListener(LocalMessageListener listener) {
  const QORConfiguration& local = localInstance();
  std::lock_guard<std::mutex> lock(localMutex);
  if (localLoaded) listener(local.message_);
  localListeners.push_back(std::move(listener));
}

QOREID QORConfiguration::getLocalEID() const {
  if (message_ == nullptr) return QOREID::EID_INVALID;
  auto it = message_->createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0 ||
      it->enterChild(qor_tag::kLocalEnvironmentId) != 0) {
    return QOREID::EID_INVALID;
  }
  const std::string saved = getErrorMessage();
  QORGUID id;
  const bool ok = QORGUID::Reader::read(*it, &id) == 0;
  setErrorMessage("%s", saved.c_str());
  return ok ? QOREID(id) : QOREID::EID_INVALID;
}

// The target is replaced only by a complete, flushed file; whatever fails on the way, the
// temporary file goes and the target stays as it was. The lock makes the save one step of
// whatever transaction the caller holds (a host holds it from its load on), and lets the save
// clear what killed saves left.
int saveMessageToConfigurationFile(const QORMessage& message) {
  const std::string path = getConfigurationFile();
  std::string text;
  bool ok = message.toFileText(&text) == 0;
  if (ok) {
    QORFileLock lock(path);
    QORReplaceOptions options;
    options.removeStale = true;
    ok = lock.held() && QORReplaceFile(path, text.data(), text.size(), options) == 0;
  }
  if (!ok) {
    Log("Couldn't save configuration file %s: %s", path.c_str(), getErrorMessage().c_str());
    setErrorMessage("Couldn't save Tessark configuration");
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}
