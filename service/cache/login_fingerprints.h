// Which password each kept verifier was made of, as far as this run of the service saw it: a
// BLAKE2b of the password under a key made at start and held in memory only (never on disk),
// per realm and login. An online login with the password the verifier already holds then
// renews the login's time and token without another argon2id hash (tens of milliseconds and
// 32 MiB each), and an online refusal tells whether it refused the kept password without one.
// After a restart nothing is known and the verifier itself is checked.
//
// A fingerprint says only what the verifier was made of when it was remembered: every write
// of a verifier remembers or forgets it (offline_logins.cpp), and one that is forgotten or
// unknown means "check the verifier".
//
// Threads: safe for concurrent use (a mutex held for a lookup or an update).
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class LoginFingerprints {
 public:
  LoginFingerprints();
  ~LoginFingerprints();
  LoginFingerprints(const LoginFingerprints&) = delete;
  LoginFingerprints& operator=(const LoginFingerprints&) = delete;

  // Whether the verifier of `login` holds `password`; none when that is not known.
  std::optional<bool> holds(const std::string& login, const std::string& password) const;
  void remember(const std::string& login, const std::string& password);
  void forget(const std::string& login);

 private:
  using Print = std::array<unsigned char, 32>;
  Print printOf(const std::string& password) const;

  std::array<unsigned char, 32> key_;
  mutable std::mutex mutex_;
  std::map<std::string, Print> prints_;  // under mutex_
};
