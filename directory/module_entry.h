// The directory plug-in's two entry points, called by the host after loading the library (after
// the engine's own initialisation) and before unloading it. Initialisations nest: only the first
// registers the directory back end under authentication type 1, only the call that brings the
// count back to 0 removes it, and only if this library registered it. Neither may run
// concurrently with anything else.
#pragma once

#include "framework/base/export.h"

extern "C" {
// 0 when the back end is registered; -1 when the engine refused it (another factory already
// serves type 1), and realms of type 1 keep whatever served them.
QOR_VISIBLE int initQORAuthDirectory();
// Always 0.
QOR_VISIBLE int finiQORAuthDirectory();
}
