// The directory entries that logins bound as, with the tokens they answered (cache_keys.h:
// e:NAME), kept from a login that found the entry itself for the realm's positive lifetime, so
// that a later login of the name within it asks the directory only for the bind
// (framework/requests/known_login.h). The entry's lifetime runs from the login that read it
// from the directory: logins that used it never renew it, so the token is never older than an
// uncached login's within the cache's freshness. A realm kept for no time keeps no entries.
//
// An entry that the back end finds stale (the name no longer finds it) goes at once; changes
// through the engine drop them with the realm's other lookups (cached_request.cpp).
//
// Threads: plain functions over the cache, safe for concurrent use as it is.
#pragma once

#include <vector>

#include "framework/requests/known_login.h"
#include "host/command_line.h"
#include "host/request_outcome.h"
#include "service/cache/directory_cache.h"

// The live entries of the login `options` asks for: of its realm, or of every cached realm for
// a login in any realm.
std::vector<QORKnownLogin> knownLogins(DirectoryCache& cache, const CachedRealms& realms,
                                       const Options& options);
// After the login `options` answered `outcome`, with what the back ends reported: a stale entry
// goes, and a login that found its entry keeps it with the token it answered.
void keepLoginEntries(DirectoryCache& cache, const CachedRealms& realms, const Options& options,
                      const std::vector<QORKnownLoginReport>& reports,
                      const RequestOutcome& outcome);
