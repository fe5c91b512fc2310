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

#include <memory>
#include <string>

#include "framework/files/file_lock.h"
#include "framework/messages/message.h"

// The configuration path by the rules above; `fromCommandLine` empty means not given.
std::string configurationPath(const std::string& fromCommandLine);

// The content of a first-run configuration; `owner`, when not empty, is the user name that its
// rights section grants every right.
std::unique_ptr<QORMessage> makeFirstRunConfiguration(const std::string& owner = std::string());

// Hands `path` to the framework (a symbolic link resolved once to the file it names), makes the
// file when it is missing, loads it and makes it the agent's local configuration. 0 and
// *loaded (a copy the host reads its rights section from; without grants, and a warning on
// standard error, when other users can change the file); -1 with *error saying why (the file
// is then left as it was). Only a regular file of a sane size is read.
//
// `editLock`, when given, receives the configuration's lock, taken before the load: an editing
// command holds it to its last store, so that concurrent edits never build on a stale file.
int setUpConfiguration(const std::string& path, std::unique_ptr<QORMessage>* loaded,
                       std::string* error, std::unique_ptr<QORFileLock>* editLock = nullptr);

// One reading of the configuration file `path` (already resolved, as setUpConfiguration
// leaves it in getConfigurationFile()), changing nothing: the message the engine reads, and the
// copy that rights are read from, without grants when others may change the file (`warning`
// then says so). 0, or -1 with *error.
struct AgentConfiguration {
  std::unique_ptr<QORMessage> message;
  std::unique_ptr<QORMessage> rightsView;
  std::string warning;
};
int readAgentConfiguration(const std::string& path, AgentConfiguration* out, std::string* error);
