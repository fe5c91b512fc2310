// Where the service meets the process-wide registry of directory connections (the directory
// plug-in's pools per server, servers marked down and tried again in the background): the
// state of its connections for /metrics, and the probe that the service runs from a timer
// (directory_probe_timer.h).
//
// This base class is the link while nothing is wired to it: no connections to show, no probe
// to run. The directory plug-in exports what a link needs (directory/module_entry.h:
// probeQORAuthDirectory and countQORAuthDirectory, found with dlsym); a class derived from
// this one that calls them is made in service/main.cpp, and nothing else of the service
// changes then.
//
// Threads: connectionStates() is called from worker threads, at once from several; probe()
// from the probe timer's own thread, one call at a time, never from a worker. A derived link
// must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct DirectoryConnectionCount {
  std::string server;  // the server's URL, as the realm names it
  std::string state;   // e.g. "idle", "busy", "down"
  uint64_t connections = 0;
};

class DirectoryRegistryLink {
 public:
  DirectoryRegistryLink() = default;
  DirectoryRegistryLink(const DirectoryRegistryLink&) = delete;
  DirectoryRegistryLink& operator=(const DirectoryRegistryLink&) = delete;
  virtual ~DirectoryRegistryLink() = default;

  // The connections of every server, counted by state; empty while nothing is wired.
  virtual std::vector<DirectoryConnectionCount> connectionStates() const { return {}; }
  // How often probe() runs; zero: never (nothing wired).
  virtual std::chrono::milliseconds probeInterval() const { return std::chrono::milliseconds(0); }
  // Tries the servers marked down again, so that requests need not.
  virtual void probe() {}
};
