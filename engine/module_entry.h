// The library's two entry points, called by the agent after loading and before unloading it.
// Initialisations nest: only the first registers the system back end (type 0), only the call
// that brings the count back to 0 removes it. Neither may run concurrently with anything else.
#pragma once

#include "framework/base/export.h"

extern "C" {
QOR_ENGINE_API int initQORAuthEngineLocal();
QOR_ENGINE_API int finiQORAuthEngineLocal();
}
