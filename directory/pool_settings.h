// Settings of the directory registry's connections, read from the environment beside the
// QOR_LDAP_* settings of framework/agent/directory_settings.h. A value that does not parse or
// lies outside its bounds is ignored with a line in the log, and the default holds.
//
//   QOR_LDAP_POOL_SIZE       service connections (searches, changes) per directory, 16
//   QOR_LDAP_BIND_POOL_SIZE  connections for users' binds per directory, 16
//   QOR_LDAP_IDLE_TIMEOUT    seconds an unused connection stays open, 120
//   QOR_LDAP_DOWN_RETRY      seconds a server that timed out or refused is skipped, 30; twice
//                            as long after each further failure in a row, up to
//   QOR_LDAP_DOWN_RETRY_MAX  seconds, 300
//
// A request that finds every connection of its kind in use waits for one to come free as long
// as one operation may take (QOR_LDAP_TIMEOUT). Pure values; safe to copy between threads.
#pragma once

#include <chrono>
#include <cstddef>

struct DirectoryPoolSettings {
  size_t serviceConnections = 16;
  size_t bindConnections = 16;
  std::chrono::milliseconds idleTimeout{120 * 1000};
  std::chrono::milliseconds firstBackoff{30 * 1000};
  std::chrono::milliseconds maxBackoff{300 * 1000};
  std::chrono::milliseconds leaseWait{5 * 1000};
  // How long a pool must have had no connection in use before it moves back to an earlier
  // server of its list: far longer than a write takes to replicate to that server (a few ms).
  std::chrono::milliseconds failBackQuiet{200};

  static constexpr size_t kMaxConnections = 1024;

  // The defaults above, overridden by the environment; leaseWait from QOR_LDAP_TIMEOUT.
  static DirectoryPoolSettings fromEnvironment();
};
