// A request of a directory realm through the service's cache (directory_cache.h).
//
// - Lookups (sid NAME, name SID, token SID, users NAME, groups NAME) are answered from a live
//   entry without asking the directory; else the directory answers and its answer is kept
//   (found for the realm's positive lifetime, "not found" for its negative one). While no
//   server of the realm can be reached (the directory back end says it cannot reach its
//   directory or it did not answer in time: not an answer of the directory), an entry past its
//   lifetime is answered, with the outcome's CacheNote saying so and how old it is.
// - Listings always ask the directory, and never wait for the cache; offline, a listing
//   without --match answers the principals the cache holds, noted as maybe incomplete.
// - While every server of a named realm is marked down (directory_registry_link.h: the probe
//   tries them again at each of its periods), its lookups, listings and logins go offline at
//   once, as if the directory had failed, without the engine; while any server is not marked
//   the directory is asked as below.
// - authenticate asks the directory first otherwise. After an online success the login's
//   verifier (login_verifier.h) and token are kept; only when the realm cannot be reached is
//   the password checked against the verifier, within the realm's offline days of the last
//   online login. A directory's refusal is never overridden; a refused password that matches
//   the verifier (changed elsewhere) removes it.
//   A login whose directory entry a live record keeps asks the directory only for the bind
//   as that entry (login_entries.h).
// - Changes through the engine drop the realm's kept lookups at once; a password set through
//   the engine replaces the user's verifier, a deleted or renamed user loses it; an edit of
//   the realm drops its whole cache and a removal its store.
//
// A cached answer is given only to a client that the engine would answer: lookups need the
// right to query principals, tokens are root's (the agent's), offline logins need the right
// to authenticate; anyone else's request goes to the engine, which refuses it.
//
// Threads: safe for concurrent use, as DirectoryCache is.
#pragma once

#include <functional>
#include <optional>

#include "host/client_context.h"
#include "host/command_line.h"
#include "host/password_input.h"
#include "host/request_outcome.h"
#include "service/cache/directory_cache.h"
#include "service/directory_registry_link.h"

using EngineRun = std::function<RequestOutcome()>;

RequestOutcome answerThroughCache(const Options& options, const ClientIdentity& client,
                                  const SnapshotPtr& snapshot, const SecretText& password,
                                  DirectoryCache& cache, const DirectoryRegistryLink& directory,
                                  const EngineRun& runEngine);

// The answer that a live entry gives this lookup, exactly as answerThroughCache would give it,
// or none: a miss, an entry past its lifetime or unreadable, a realm without a store yet, a
// client that the cache may not answer, anything but a lookup. Never asks the directory, never
// makes a store and never writes (no wait on the store's writer), so that the I/O thread that
// read the request may answer it. REQUIRES: as DirectoryCache::realms.
std::optional<RequestOutcome> liveAnswer(const Options& options, const ClientIdentity& client,
                                         const SnapshotPtr& snapshot, DirectoryCache& cache,
                                         const DirectoryRegistryLink& directory);
// Whether the configuration of `snapshot` has no directory realm (its lookups are the system
// realm's alone). REQUIRES: as DirectoryCache::realms.
bool noDirectoryRealms(const SnapshotPtr& snapshot, DirectoryCache& cache);
