// The library's two entry points, called by the agent after loading and before unloading it.
// They are the plug-in's shell: the one place that knows both the engine core and the back ends
// it ships, and wires them together. Initialisations nest: only the first registers the system
// back end (qor_auth_type::kSystemAccounts), only the call that brings the count back to 0
// removes it. Neither may run concurrently with anything else.
#pragma once

#include "framework/base/export.h"

extern "C" {
QOR_ENGINE_API int initQORAuthEngineLocal();
QOR_ENGINE_API int finiQORAuthEngineLocal();
}
