// Offline logins of a directory realm: after each online login, a verifier of its password
// (login_verifier.h) and the token it answered, kept under the name in the realm's store
// (cache_keys.h: l:NAME, stamped with the time of the login); checked only when no server of
// the realm can be reached, within the realm's offline days of that login.
//
// The password is only read, and every copy of a verifier or record made here is wiped. What
// this run knows of which password a verifier holds (login_fingerprints.h) spares the hash
// where it can.
//
// Threads: safe for concurrent use, as the stores are.
#pragma once

#include <string>

#include "host/command_line.h"
#include "host/password_input.h"
#include "host/request_outcome.h"
#include "service/cache/directory_cache.h"

// After a successful online login of `name` in `realm`: its verifier and `token`.
void keepLogin(DirectoryCache& cache, const CachedRealm& realm, const std::string& name,
               const std::string& password, const RequestOutcome& token);
// The directory refused the login of `options` (its realm, or every realm for auto): a
// verifier of that very password is out of date, and with `accountGone` (the directory has no
// such account) the login goes whatever the password.
void dropRefusedLogin(DirectoryCache& cache, const CachedRealms& realms, const Options& options,
                      const std::string& password, bool accountGone);
// The answer of a login while `realm` cannot be reached: the kept token for the right password
// within the days, a refusal for a wrong one, else `unreachable` as the directory answered.
RequestOutcome offlineLogin(DirectoryCache& cache, const CachedRealm& realm,
                            const Options& options, const std::string& password,
                            RequestOutcome unreachable);
// After a change through the engine: a deleted or renamed user loses its login, a password set
// replaces the verifier (keeping the time of the last online login), one whose setting failed
// or whose outcome is unsure removes it.
void loginsAfterChange(DirectoryCache& cache, const CachedRealm& realm, RealmStore& store,
                       const Options& options, const SecretText& password,
                       const RequestOutcome& outcome);
