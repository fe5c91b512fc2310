// The modifiers of local requests are compiled once, here, for the one request interface this
// library serves; the plug-in exports the instance so that the agent can chain them.
#include "front/request_modificator_local.h"

template class QORRequestModificatorLocal<QORAuthM>;
