// The service's defence against guessed passwords: failed `authenticate` requests are counted
// per (realm, name) and per client (uid). A name that fails maxFailures times within the window
// is locked for lockTime: its requests are answered "account temporarily locked" without asking
// any realm, the same whether or not the account exists (unknown names are counted and locked
// like known ones). A client past maxFailures within the window gets a delay before each of its
// login answers that doubles with each further failure, up to its cap. A success resets that
// name's count (not the client's, so that a login of one's own account does not buy further
// guesses). Names are compared in ASCII lower case (a directory does), without a DOMAIN\ or
// @domain part, and cut at 256 bytes.
//
// The counts are bounded (FailureTable: maxNames and maxClients entries) and kept in the file
// `faillock` of the state folder, written at most once a second as they change and at the end,
// and read back at the start, so a restart does not clear them.
//
// Threads: safe for concurrent use (one mutex; the file is written under it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/failure_table.h"
#include "service/state_folder.h"

struct ThrottleSettings {
  int maxFailures = 5;                            // --lock-failures
  std::chrono::seconds window{15 * 60};           // --lock-window SECONDS
  std::chrono::seconds lockTime{10 * 60};         // --lock-time SECONDS
  std::chrono::milliseconds failureDelay{250};    // --failure-delay SECONDS: every failed login
                                                  // is answered no sooner than this
  std::chrono::milliseconds clientDelayCap{10000};  // --client-delay-cap SECONDS
  size_t maxNames = 10000;                        // --lock-table-size
  size_t maxClients = 1024;                       // fixed
};

class LoginThrottle {
 public:
  // Milliseconds of the wall clock.
  using Clock = std::function<int64_t()>;

  // `folder`: where the counts are kept; null keeps them in memory only.
  LoginThrottle(const ThrottleSettings& settings, Clock clock, const StateFolder* folder);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  struct Verdict {
    bool locked = false;
    long retryAfterSeconds = 0;           // locked: until the lock ends, rounded up
    std::chrono::milliseconds delay{0};   // before the answer, for the client's failures
  };
  // Before a login of `name` in `realm` by `client`.
  Verdict check(const std::string& realm, const std::string& name, uid_t client);

  // After a login ran: a failure counts for the name and the client; a success resets the
  // name. The name's state after it: "none", "counted" or "locked".
  std::string record(const std::string& realm, const std::string& name, uid_t client,
                     bool failed);

  struct Count {
    std::string realm;
    std::string name;
    int failures = 0;
    long lockedForSeconds = 0;  // 0: not locked
  };
  // The live counts of names, of `realm` and `name` when given (empty: every one).
  std::vector<Count> counts(const std::string& realm, const std::string& name);
  // Clears them (the same selection); how many went.
  size_t reset(const std::string& realm, const std::string& name);

  // Reads the file back. 0; -1 with *error (the counts then start empty).
  int load(std::string* error);
  // Writes the file now if anything changed. 0; -1 with *error.
  int save(std::string* error);

  const ThrottleSettings& settings() const { return settings_; }
  size_t namesHeld();

 private:
  int64_t windowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(settings_.window).count();
  }
  static std::string nameKey(const std::string& realm, const std::string& name);
  std::chrono::milliseconds clientDelay(uid_t client, int64_t now);
  void saveSoon(int64_t now);
  int saveLocked(std::string* error);

  const ThrottleSettings settings_;
  const Clock clock_;
  const StateFolder* folder_;
  std::mutex mutex_;
  FailureTable names_;
  FailureTable clients_;
  bool dirty_ = false;
  int64_t savedAtMs_ = 0;
};

// The wall clock in milliseconds; with QORAUTHD_TEST_CLOCK_FILE set (a test hook), moved by the
// number of seconds that file holds, read at each call.
int64_t serviceClockMs();
