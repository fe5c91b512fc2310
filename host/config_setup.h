// Where the agent configuration lives and how a first run makes it.
//
// Path rules: --config, else QOR_AGENT_CONFIG, else /etc/qor-agent/agent.xml when running as
// root, else $XDG_CONFIG_HOME/qor-agent/agent.xml (or ~/.config/qor-agent/agent.xml). Protected
// storage lives beside the file (the framework names it after the file).
//
// First run: when the file does not exist it is made with a new local environment id, the
// system realm as the built-in realm and an empty realm list, so that the system realm is in
// effect at once. Made by anyone but root, it also grants its maker every right, so that a
// user's own configuration is usable at once; root's keeps the default policy (rights for root
// alone). Missing folders are made 0700, the file 0600; nothing else is ever created. What was
// made is said once on standard error.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "framework/files/file_lock.h"
#include "framework/messages/message.h"

// The configuration path by the rules above; `fromCommandLine` empty means not given.
std::string configurationPath(const std::string& fromCommandLine);

// The content of a first-run configuration; `owner`, when not empty, is the user name that its
// rights section grants every right.
std::unique_ptr<QORMessage> makeFirstRunConfiguration(const std::string& owner = std::string());

// What the host read of the configuration: the copy it reads the rights section from (without
// grants when other users can change the file) and the file as it was when read, by which an
// edit's lock tells whether the file changed in between.
struct HostConfiguration {
  std::unique_ptr<QORMessage> message;
  struct stat file {};
};

// Hands `path` to the framework (a symbolic link resolved once to the file it names), makes the
// file when it is missing, loads it and makes it the agent's local configuration. 0 and
// *loaded (a warning on standard error when other users can change the file); -1 with *error
// saying why (the file is then left as it was). Only a regular file of a sane size is read.
int setUpConfiguration(const std::string& path, HostConfiguration* loaded, std::string* error);

// For an edit by a client that may make it: takes the configuration's lock into *lock, and
// when the file changed since *loaded was read, loads it again under the lock (into *loaded and
// the agent's configuration), so that concurrent edits never build on a stale file. 0, with
// *reloaded saying whether it read the file again; -1 with *error (no lock held then).
// REQUIRES: setUpConfiguration succeeded.
int lockForEdit(HostConfiguration* loaded, std::unique_ptr<QORFileLock>* lock, bool* reloaded,
                std::string* error);

// One reading of the configuration file `path` (already resolved, as setUpConfiguration
// leaves it in getConfigurationFile()), changing nothing: the message the engine reads, the
// copy that rights are read from (without grants when others may change the file; `warning`
// then says so) and the file as it was when read. 0, or -1 with *error.
struct AgentConfiguration {
  std::unique_ptr<QORMessage> message;
  std::unique_ptr<QORMessage> rightsView;
  struct stat file {};
  std::string warning;
};
int readAgentConfiguration(const std::string& path, AgentConfiguration* out, std::string* error);
