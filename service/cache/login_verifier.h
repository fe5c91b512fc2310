// The verifier of a password for offline logins: argon2id (libsodium's crypto_pwhash_str), a
// salt of its own for every verifier, the parameters in the string. A check costs about what
// the parameters below make it (tens of milliseconds: README, Performance), which is the price
// of a guess for whoever reads a stolen cache file. Checks compare in constant time (libsodium).
//
// The verifier is never logged nor shown; the password is only read.
//
// Threads: safe for concurrent use; at most two hashes run at once (each holds its 32 MiB), the
// callers past them wait.
#pragma once

#include <string>

// Three passes over 32 MiB.
constexpr unsigned long long kVerifierPasses = 3;
constexpr size_t kVerifierMemory = size_t{32} << 20;

// A new verifier of `password`; empty when libsodium could not make one (no memory).
std::string makeVerifier(const std::string& password);
// Whether `password` is the one `verifier` was made of.
bool verifierMatches(const std::string& verifier, const std::string& password);
