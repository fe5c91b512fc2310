#include "host/config_setup.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/files/file_read.h"
#include "framework/security/guid.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"

namespace {

const char kSystemPath[] = "/etc/qor-agent/agent.xml";
const char kUserPath[] = "qor-agent/agent.xml";

// Every right that a request asks for: read and change realms, query and change principals,
// authenticate (front/authm_local.h), and the agent service's counts of failed logins.
constexpr int kOwnerRights[] = {13, 14, 45, 46, 47, 48};

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The passwd entry of the effective user: its name or its home directory; empty without one.
std::string ownAccountField(bool home) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::string();
  }
  const char* field = home ? found->pw_dir : found->pw_name;
  return field != nullptr ? std::string(field) : std::string();
}

// The user's home: $HOME, else the account's home directory.
std::string homeFolder() {
  std::string home = environmentValue("HOME");
  if (!home.empty()) return home;
  return ownAccountField(true);
}

// Who a first run grants every right on the file it makes: the user who makes it, who owns the
// file and could write any grant into it anyway. Root needs no grant (it holds every right),
// so the configuration that root makes keeps the default policy: no rights for anyone else.
// Empty for root and for a user without an account name.
std::string firstRunOwner() { return geteuid() == 0 ? std::string() : ownAccountField(false); }

void writeOwnerGrant(QORMessageIterator& agentSection, const std::string& owner) {
  agentSection.addChild(qor_tag::kRightsSection);
  agentSection.addChild(qor_tag::kRightsGrant);
  agentSection.writeString(qor_tag::kRightsUser, owner);
  for (int right : kOwnerRights) agentSection.writeInt(qor_tag::kRightsNumber, right);
  agentSection.up();
  agentSection.up();
}

// Said once, on standard error, so that a first run does not change a machine without a word.
void announce(const std::string& path, const std::string& owner) {
  std::string rights = "rights for root only";
  if (!owner.empty()) {
    rights = "its owner " + owner + " holds every right";
  } else if (geteuid() != 0) {
    rights = "no rights: uid " + std::to_string(geteuid()) + " has no account name to grant to";
  }
  std::cerr << "qorauth: made " << path << " (a new agent configuration with the system realm; "
            << rights << ")" << std::endl;
}

std::string parentFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes every missing folder of `folder` with mode 0700; existing ones are left as they are.
int makeFolders(const std::string& folder, std::string* error) {
  if (folder.empty()) return 0;
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    *error = folder + " is not a folder";
    return -1;
  }
  if (errno != ENOENT) {
    *error = folder + ": " + std::strerror(errno);
    return -1;
  }
  if (makeFolders(parentFolder(folder), error) != 0) return -1;
  if (mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST) return 0;
    *error = "cannot make " + folder + ": " + std::strerror(errno);
    return -1;
  }
  // The umask may have taken the owner's bits: the mode is ours to say.
  if (chmod(folder.c_str(), 0700) != 0) {
    *error = "cannot set the mode of " + folder + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

int createConfiguration(const std::string& path, std::string* error) {
  if (makeFolders(parentFolder(path), error) != 0) return -1;
  const std::string owner = firstRunOwner();
  std::unique_ptr<QORMessage> message = makeFirstRunConfiguration(owner);
  if (!message) {
    *error = "cannot make a new local environment id";
    return -1;
  }
  if (saveMessageToConfigurationFile(*message) != 0) {
    *error = getErrorMessage();
    return -1;
  }
  announce(path, owner);
  return 0;
}

}  // namespace

std::string configurationPath(const std::string& fromCommandLine) {
  if (!fromCommandLine.empty()) return fromCommandLine;
  std::string path = environmentValue("QOR_AGENT_CONFIG");
  if (!path.empty()) return path;
  if (geteuid() == 0) return kSystemPath;
  // A relative XDG_CONFIG_HOME is invalid by its own rules and ignored.
  std::string base = environmentValue("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    const std::string home = homeFolder();
    base = home.empty() ? std::string(".config") : home + "/.config";
  }
  return base + "/" + kUserPath;
}

std::unique_ptr<QORMessage> makeFirstRunConfiguration(const std::string& owner) {
  QORGUID environmentId;
  if (environmentId.generate() != 0 || !environmentId.isValid()) return nullptr;

  auto message = std::make_unique<QORMessage>();
  std::unique_ptr<QORMessageIterator> it = message->createIterator();
  it->addChild(qor_tag::kAgentSection);
  QORGUID::Writer::write(*it, qor_tag::kLocalEnvironmentId, environmentId);
  if (!owner.empty()) writeOwnerGrant(*it, owner);
  it->addChild(qor_tag::kAuthSection);
  it->addChild(qor_tag::kAuthConfig);
  QORGUID::Writer::write(*it, qor_tag::kBuiltinRealmId, QORRealm::systemRealmID);
  it->addChild(qor_tag::kRealmList);
  return message;
}

namespace {

// A configuration given as a symbolic link is resolved once, here: everything after (loading,
// the lock, saves, protected storage) uses the file the link names, so an edit reaches it
// instead of replacing the link. The framework itself never follows a link to the file.
int resolveOnce(const std::string& path, std::string* resolved, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *resolved = path;
    return 0;
  }
  char target[PATH_MAX];
  if (realpath(path.c_str(), target) == nullptr) {
    *error = path + " is a symbolic link to nothing usable: " + std::strerror(errno);
    return -1;
  }
  *resolved = target;
  return 0;
}

// 0 with *exists; -1 when the name cannot be looked at.
int lookAt(const std::string& path, bool* exists, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    *exists = true;
    return 0;
  }
  if (errno != ENOENT) {
    *error = path + ": " + std::strerror(errno);
    return -1;
  }
  *exists = false;
  return 0;
}

// Makes the file when it is missing, under the lock, so that a first run never replaces a
// configuration that another process has just made and edited.
int createUnderLock(const std::string& path, std::string* error) {
  if (makeFolders(parentFolder(path), error) != 0) return -1;
  QORFileLock lock(path);
  if (!lock.held()) {
    *error = getErrorMessage();
    return -1;
  }
  bool exists = false;
  if (lookAt(path, &exists, error) != 0) return -1;
  if (!exists && createConfiguration(path, error) != 0) return -1;
  return 0;
}

// Rights grants can only be trusted as far as the file that holds them: one that any other
// user can change grants nothing.
bool othersMayChange(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || (st.st_uid != geteuid() && st.st_uid != 0);
}

void dropRightsGrants(QORMessage* message) {
  std::unique_ptr<QORMessageIterator> it = message->createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0) return;
  while (it->enterChild(qor_tag::kRightsSection) == 0) it->removeCurrent();
}

int loadConfiguration(const std::string& path, std::unique_ptr<QORMessage>* message,
                      struct stat* info, std::string* error) {
  std::string xml;
  const int read = QORReadRegularFile(path, QORMessage::kMaxFileSize, &xml, info);
  if (read == QOR_READ_MISSING) {
    *error = "cannot read " + path + ": " + std::strerror(ENOENT);
    return -1;
  }
  if (read != 0 || QORMessage::loadFromXml(xml, message) != 0 || !*message) {
    *error = getErrorMessage();
    if (error->empty()) *error = "cannot read " + path;
    return -1;
  }
  return 0;
}

}  // namespace

int readAgentConfiguration(const std::string& path, AgentConfiguration* out, std::string* error) {
  std::unique_ptr<QORMessage> message;
  struct stat info {};
  if (loadConfiguration(path, &message, &info, error) != 0) return -1;
  out->rightsView = message->duplicate(0);
  out->file = info;
  out->warning.clear();
  if (othersMayChange(info)) {
    out->warning = path +
                   " can be changed by other users; its rights grants are ignored (make it "
                   "writable by its owner only, e.g. chmod 600)";
    dropRightsGrants(out->rightsView.get());
  }
  out->message = std::move(message);
  return 0;
}

namespace {

// A replacement (a new inode), a change in place or of the mode all show here.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int loadAndInstall(const std::string& path, HostConfiguration* loaded, std::string* error) {
  AgentConfiguration configuration;
  if (readAgentConfiguration(path, &configuration, error) != 0) return -1;
  if (!configuration.warning.empty()) {
    std::cerr << "qorauth: warning: " << configuration.warning << std::endl;
  }
  loaded->message = std::move(configuration.rightsView);
  loaded->file = configuration.file;
  QORConfiguration::setLocalMessage(std::move(configuration.message));
  return 0;
}

}  // namespace

int setUpConfiguration(const std::string& given, HostConfiguration* loaded, std::string* error) {
  std::string path;
  if (resolveOnce(given, &path, error) != 0) return -1;
  setConfigurationFile(path);
  bool exists = false;
  if (lookAt(path, &exists, error) != 0) return -1;
  if (!exists && createUnderLock(path, error) != 0) return -1;
  return loadAndInstall(path, loaded, error);
}

int lockForEdit(HostConfiguration* loaded, std::unique_ptr<QORFileLock>* lock, bool* reloaded,
                std::string* error) {
  const std::string path = getConfigurationFile();
  auto held = std::make_unique<QORFileLock>(path);
  if (!held->held()) {
    *error = getErrorMessage();
    return -1;
  }
  struct stat now {};
  *reloaded = lstat(path.c_str(), &now) != 0 || !sameFile(now, loaded->file);
  if (*reloaded && loadAndInstall(path, loaded, error) != 0) return -1;
  *lock = std::move(held);
  return 0;
}
