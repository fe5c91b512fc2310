// The directory plug-in's entry points. The host calls init after loading the library (after
// the engine's own initialisation) and fini before unloading it. Initialisations nest: only the
// first registers the directory back end under authentication type 1, only the call that
// brings the count back to 0 removes it, and only if this library registered it; that call also
// lets the plug-in's directory connections go. Neither may run concurrently with anything else.
//
// A host that serves many requests over its life (the agent service) also calls probe from a
// timer of its own, on a thread that serves no request, reads the counts for its metrics and
// asks whether a realm's servers are all down; these may run beside requests, on any thread,
// between init and fini (directory_registry.h says what probe does and how long it may block).
// The host finds them with dlsym like init and fini.
#pragma once

#include <cstdint>

#include "framework/base/export.h"

extern "C" {

// What the plug-in's directory connections are doing at one moment. The caller sets `size` to
// sizeof(struct QORDirectoryCounts) as it was built with; fields past that size are not
// written, so a host built against an older form keeps working.
struct QORDirectoryCounts {
  uint32_t size;
  uint32_t directories;   // directories in the registry (realms that share one count once)
  uint32_t serviceIdle;   // service connections open and unused
  uint32_t serviceInUse;  // service connections leased to a request
  uint32_t bindIdle;      // connections for users' binds, open and unused
  uint32_t bindInUse;     // connections for users' binds in use
  uint32_t waiting;       // requests waiting for a connection to come free
  uint32_t serversDown;   // server URLs marked down (timed out or refused), being skipped
};

// 0 when the back end is registered; -1 when the engine refused it (another factory already
// serves type 1), and realms of type 1 keep whatever served them.
QOR_VISIBLE int initQORAuthDirectory();
// Always 0.
QOR_VISIBLE int finiQORAuthDirectory();
// Retries the servers whose back-off has run out, closes idle connections past the idle
// timeout, lets unused directories go. The number of servers still marked down.
QOR_VISIBLE int probeQORAuthDirectory();
// Whether every server that a directory realm's `directory` text names (with its
// `directoryNumber`) is marked down: 1 when so, 0 when any is not or the text names none that
// parses, -1 for a null text. While it answers 1 the probe tries those servers at each call,
// so a host may answer the realm's requests without asking its directory (the servers are
// skipped all the same), and learns at the next probe after a server's return that it is 0.
QOR_VISIBLE int downQORAuthDirectory(const char* directory, int directoryNumber);
// Fills *counts as far as counts->size allows. 0; -1 for a null pointer or a size that does
// not reach past `size` itself.
QOR_VISIBLE int countQORAuthDirectory(struct QORDirectoryCounts* counts);
}
