// Inside the framework only: the configuration tells the environment cache when the local
// configuration's message changes, so that envCache() always describes the message in effect.
#pragma once

class QORMessage;

// Rebuilds the cache from `message`; a null message empties it.
void qorRebuildEnvCache(const QORMessage* message);
