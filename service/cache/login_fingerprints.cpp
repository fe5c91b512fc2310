/*
 * Keeps hashes of passwords by login, all made under one random key that each object draws for
 * itself, so that holds can compare a password with what remember stored, until forget makes the
 * answer unknown again.
 */
#include "service/cache/login_fingerprints.h"

#include <sodium.h>

LoginFingerprints::LoginFingerprints() {
  if (sodium_init() < 0) sodium_memzero(key_.data(), key_.size());
  randombytes_buf(key_.data(), key_.size());
}

LoginFingerprints::~LoginFingerprints() { sodium_memzero(key_.data(), key_.size()); }

LoginFingerprints::Print LoginFingerprints::printOf(const std::string& password) const {
  Print print;
  crypto_generichash(print.data(), print.size(),
                     reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                     key_.data(), key_.size());
  return print;
}

std::optional<bool> LoginFingerprints::holds(const std::string& login,
                                             const std::string& password) const {
  // Hashed before the lock is taken, so that a long password does not hold up other callers.
  const Print print = printOf(password);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = prints_.find(login);
  if (found == prints_.end()) return std::nullopt;
  // Compared in constant time; false means that another password was remembered, nullopt above
  // that none was.
  return sodium_memcmp(found->second.data(), print.data(), print.size()) == 0;
}

void LoginFingerprints::remember(const std::string& login, const std::string& password) {
  const Print print = printOf(password);
  std::lock_guard<std::mutex> lock(mutex_);
  prints_[login] = print;
}

void LoginFingerprints::forget(const std::string& login) {
  std::lock_guard<std::mutex> lock(mutex_);
  prints_.erase(login);
}
