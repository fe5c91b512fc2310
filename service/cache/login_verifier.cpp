/*
 * Makes and checks argon2id password strings through libsodium, with a process-wide limit on how
 * many hashes run together: both functions put a HashSlot on the stack before hashing, and its
 * destructor gives the place back on return.
 */
#include "service/cache/login_verifier.h"

#include <sodium.h>

#include <condition_variable>
#include <mutex>

namespace {

// Each hash takes kVerifierMemory for its time; at most kSlots at once bound what a burst of
// logins can make the service hold (the workers past them wait their turn).
constexpr int kSlots = 2;

// A counting semaphore over function-local statics: with kSlots at 2, a third constructor blocks
// until one of the two holders is destroyed.
class HashSlot {
 public:
  HashSlot() {
    std::unique_lock<std::mutex> lock(mutex());
    freed().wait(lock, [] { return used() < kSlots; });
    ++used();
  }
  ~HashSlot() {
    {
      std::lock_guard<std::mutex> lock(mutex());
      --used();
    }
    freed().notify_one();
  }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& freed() {
    static std::condition_variable c;
    return c;
  }
  static int& used() {
    static int n = 0;
    return n;
  }
};

}  // namespace

std::string makeVerifier(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  const HashSlot slot;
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
  // libsodium reads the verifier as a C string, so its terminator must fit and no NUL may cut it
  // short; such input is turned down before waiting for a slot.
  if (verifier.empty() || verifier.size() >= crypto_pwhash_STRBYTES ||
      verifier.find('\0') != std::string::npos) {
    return false;
  }
  char text[crypto_pwhash_STRBYTES] = {};
  verifier.copy(text, verifier.size());
  const HashSlot slot;
  return crypto_pwhash_str_verify(text, password.data(), password.size()) == 0;
}
