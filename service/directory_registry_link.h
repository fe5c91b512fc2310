// Where the service meets the process-wide registry of directory connections (the directory
// plug-in's pools per directory, servers marked down and tried again in the background): the
// counts of its connections for /metrics, the probe that the service runs from a timer
// (directory_probe_timer.h), and whether a realm's servers are all marked down, so that the
// cache answers that realm offline without asking (service/cache/cached_request.h).
//
// This base class is the link while nothing is wired to it: no counts to show, no probe to
// run. PluginDirectoryLink (plugin_directory_link.h) wires it to the directory plug-in's
// exported probe and counts; the base stays the link where the plug-in is not there.
//
// Threads: counts() and everyServerDown() are called from worker threads, at once from
// several; probe() from the probe timer's own thread, one call at a time, never from a worker.
// A derived link must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// What the registry's directory connections are doing at one moment, as the registry counts
// them (directory/module_entry.h's QORDirectoryCounts): no server is named.
struct DirectoryCounts {
  bool known = false;  // false: nothing wired, no counts
  uint64_t directories = 0;
  uint64_t serviceIdle = 0;
  uint64_t serviceInUse = 0;
  uint64_t bindIdle = 0;
  uint64_t bindInUse = 0;
  uint64_t waiting = 0;      // requests waiting for a connection
  uint64_t serversDown = 0;  // server URLs marked down, being skipped
};

class DirectoryRegistryLink {
 public:
  DirectoryRegistryLink() = default;
  DirectoryRegistryLink(const DirectoryRegistryLink&) = delete;
  DirectoryRegistryLink& operator=(const DirectoryRegistryLink&) = delete;
  virtual ~DirectoryRegistryLink() = default;

  // The registry's counts; not `known` while nothing is wired.
  virtual DirectoryCounts counts() const { return DirectoryCounts(); }
  // How often probe() runs; zero: never (nothing wired).
  virtual std::chrono::milliseconds probeInterval() const { return std::chrono::milliseconds(0); }
  // Tries the servers marked down again, so that requests need not.
  virtual void probe() {}
  // Whether every server that the realm's directory text names is marked down (the realm
  // cannot be reached, and the probe tries its servers at each period); false while nothing is
  // wired, so that the directory is asked.
  virtual bool everyServerDown(const std::string& /*directory*/, int /*directoryNumber*/) const {
    return false;
  }
};
