// ConfiguredRealms: what the realm section of one configuration message reads into (whether
// it has an agent section, the built-in realm id it names, its realm records in order), read
// once per message and shared, immutable, by the registries made from that message.
//
// A configuration message is immutable once it is a snapshot (QORConfiguration::Snapshot), so
// what it reads into is the same for every registry of the snapshot: the agent service, whose
// every request makes a registry, reads each snapshot's realm list once instead of once a
// request. The records are never handed out: a registry takes copies of its own (copiesOf), so
// that an edit it makes in place never reaches another registry.
//
// Threads: safe for concurrent use. sharedConfiguredRealms keeps the last snapshot's reading
// under a mutex held only to compare and swap pointers.
#pragma once

#include <boost/shared_ptr.hpp>

#include "framework/agent/configuration.h"
#include "framework/messages/message.h"
#include "framework/security/guid.h"
#include "framework/security/realm.h"

struct ConfiguredRealms {
  bool agentSection = false;  // false: not an agent configuration at all
  bool builtinIdGiven = false;
  QORGUID builtinId;
  // false: the message names no realm list, or one element of it does not read (a damaged
  // list never yields a partial one); the registry then serves the well-known realms alone.
  bool listRead = false;
  QORRealmList records;  // in configuration order; shared by the registries, never changed
  // Whether every record is of a kind copiesOf can copy (plain and directory realms).
  bool copyable = true;
};

using ConfiguredRealmsPtr = boost::shared_ptr<const ConfiguredRealms>;

// Reads `message`; never null.
ConfiguredRealmsPtr readConfiguredRealms(const QORMessage& message);

// The reading of `snapshot` (not null), read on the first call for it and shared after.
ConfiguredRealmsPtr sharedConfiguredRealms(const QORConfiguration::Snapshot& snapshot);

// New records with the content of `records`, in order. REQUIRES: every record copyable.
QORRealmList copiesOf(const QORRealmList& records);
