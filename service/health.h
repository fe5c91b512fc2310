// /v1/health: that the service runs, and, for a client that may read realms (right 13, or
// root), each directory realm with whether its directory answers. A realm is asked as the
// agent itself (a lookup of a name that need not exist): the check is the service's own, not
// the client's request.
//
// Threads: as handleRequest (a worker thread, its own request object).
#pragma once

#include <string>

#include "host/client_context.h"
#include "service/configuration_store.h"

// Whether the client may see the service's view of the realms: health's realm list (right 13,
// the right to list realms, or root).
bool mayReadRealms(const ClientIdentity& client, const ConfigurationStore& store);

// The JSON body of the health reply.
std::string healthReport(const ClientIdentity& client, const ConfigurationStore& store);
