// Which authentication types the realms of an agent configuration have: the host starts only
// the back-end plug-ins that one of them needs (host/plugin_loader.h).
//
// Threads: a pure function of the message it reads.
#pragma once

#include <set>

#include "framework/messages/message.h"

// The types of the realms in the configuration's realm list, or no answer (false) when the
// configuration does not hold a realm list where the realm registry reads it, or a realm's
// type cannot be read; a caller then assumes every type may be needed.
bool configuredRealmTypes(const QORMessage& configuration, std::set<int>* types);
