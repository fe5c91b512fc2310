#include "service/cache/login_verifier.h"

#include <sodium.h>

std::string makeVerifier(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 ||
      crypto_pwhash_str_alg(out, password.data(), password.size(), kVerifierPasses,
                            kVerifierMemory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::string();
  }
  std::string verifier(out);
  sodium_memzero(out, sizeof out);
  return verifier;
}

bool verifierMatches(const std::string& verifier, const std::string& password) {
  if (verifier.empty() || verifier.size() >= crypto_pwhash_STRBYTES ||
      verifier.find('\0') != std::string::npos) {
    return false;
  }
  char text[crypto_pwhash_STRBYTES] = {};
  verifier.copy(text, verifier.size());
  return crypto_pwhash_str_verify(text, password.data(), password.size()) == 0;
}
