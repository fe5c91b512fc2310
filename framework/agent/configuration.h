// The agent configuration: a message (see message_tags.h for its layout) read from the agent
// configuration file.
//
// Threads: the local configuration's loading, setting and forgetting take a lock and may be
// called from several threads; a QORConfiguration object itself is read-only. What request
// objects share is the local configuration's message: each reads it as a snapshot, an
// immutable message shared by pointer (localSnapshot), so that a new configuration set by one
// thread never changes or frees what another is reading. A thread may pin a snapshot for the
// length of a request (QORConfigurationPin): everything that request reads of the local
// configuration is then that one message, however often it is replaced meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/messages/message.h"

class QOR_FRAMEWORK_API QORConfiguration {
 public:
  // Wraps a message without taking it over; the caller keeps owning it.
  explicit QORConfiguration(const QORMessage* message) : message_(message) {}
  ~QORConfiguration();
  QORConfiguration(const QORConfiguration&) = delete;
  QORConfiguration& operator=(const QORConfiguration&) = delete;

  // An immutable message shared by its readers.
  using Snapshot = boost::shared_ptr<const QORMessage>;

  // The agent's local configuration: loaded from getConfigurationFile() on first use. When the
  // file is missing or unreadable, its message is null (the reason is logged). Its getMessage()
  // stays valid only until the next set or reset: threads that may meet one read
  // localSnapshot() instead.
  static QORConfiguration& getLocalConfig();
  // The message of the local configuration as one snapshot (loaded on first use like
  // getLocalConfig): the one pinned on the calling thread, else the process's current one.
  // Empty when there is none.
  static Snapshot localSnapshot();
  // Makes `message` the local configuration, shared with whoever holds it already.
  static void setLocalSnapshot(Snapshot message);
  // Replaces the local configuration's message (the host after first-run setup, tests); a null
  // message means none. Rebuilds the environment cache.
  static void setLocalMessage(std::unique_ptr<QORMessage> message);
  // Forgets the local configuration, so that the next getLocalConfig() reads the file again.
  static void resetLocalConfig();

  // Called with the local configuration's message (null: none) each time it is loaded, set or
  // forgotten, under the configuration's lock (so a listener must not call back into it). Keeps
  // services built from the configuration (the environment cache) above it in the layering:
  // they register themselves instead of the configuration knowing them. A listener added after
  // the first load is called at once with the message in effect.
  using LocalMessageListener = std::function<void(const QORMessage* message)>;
  static void addLocalMessageListener(LocalMessageListener listener);

  const QORMessage* getMessage() const { return message_; }
  // The local environment id (1307 / 1101), or QOREID::EID_INVALID.
  QOREID getLocalEID() const;

 private:
  const QORMessage* message_;
  Snapshot owned_;
};

// Pins a snapshot of the local configuration on the calling thread for its lifetime: the
// thread's localSnapshot() answers it (an empty one: none), whatever other threads set. The
// previous pin, if any, is back when it goes. REQUIRES: destroyed on the thread that made it.
class QOR_FRAMEWORK_API QORConfigurationPin {
 public:
  explicit QORConfigurationPin(QORConfiguration::Snapshot snapshot);
  ~QORConfigurationPin();
  QORConfigurationPin(const QORConfigurationPin&) = delete;
  QORConfigurationPin& operator=(const QORConfigurationPin&) = delete;

 private:
  QORConfiguration::Snapshot previous_;
  bool previousPinned_;
};

// Path of the agent configuration file: the one the host set, else the environment variable
// QOR_AGENT_CONFIG, else /etc/qor-agent/agent.xml.
QOR_FRAMEWORK_API std::string getConfigurationFile();
QOR_FRAMEWORK_API void setConfigurationFile(const std::string& path);

// Writes `message` to the configuration file by safe replacement (file_replace.h): a temporary
// file in the same folder, written through its descriptor, fsynced, renamed over the target,
// the folder fsynced; the target's mode is kept. Runs under the configuration's lock
// (QORFileLock on the configuration path, which protected storage shares), taken again when
// the caller holds it already, and removes the temporary files of killed saves. 0 on success;
// -1 with "Couldn't save Tessark configuration" otherwise (the reason goes to the log), in
// which case the temporary file has been removed and the target is as it was.
QOR_FRAMEWORK_API int saveMessageToConfigurationFile(const QORMessage& message);
