/*
 * Counts failed logins per account name and per client uid, locks names, slows clients and keeps
 * the counts in a file across restarts. A login goes through check before it runs and record after
 * it; record adds the failures, sets the locks and triggers a save. The two tables, dirty_ and
 * savedAtMs_ are guarded by mutex_: the public methods that touch them take it, while clientDelay,
 * saveSoon and saveLocked expect it to be held already. load belongs at the start, before logins
 * are counted, and save at the end writes what the once-a-second limit held back.
 */
#include "service/login_throttle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/files/file_replace.h"

namespace {

constexpr size_t kMaxNameBytes = 256;
constexpr char kFileName[] = "faillock";
constexpr char kHeader[] = "qor-faillock 1";
constexpr int64_t kSaveEveryMs = 1000;
constexpr std::chrono::milliseconds kFirstDelay{500};

// Keys hold a line break and names may hold spaces, and load splits the file at both. In hex a key
// stays one field: a, line break, b becomes 610a62.
std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Sets *out only on success. Both digits are tested first, since stoi would accept a sign or a
// blank and throws where it finds no number.
bool fromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
  }
  *out = std::move(bytes);
  return true;
}

std::string uidKey(uid_t uid) { return std::to_string(uid); }

// Rounds up, so that a lock with 1 ms left shows as 1 second and not as 0, which counts uses for
// "not locked"; 1001 ms gives 2.
long secondsUntil(int64_t untilMs, int64_t nowMs) {
  return static_cast<long>((untilMs - nowMs + 999) / 1000);
}

}  // namespace

// Wall time, because the stored times must keep their meaning across a restart. A hook file
// holding 90 puts the clock 90 seconds ahead; one that is missing or holds no number changes
// nothing.
int64_t serviceClockMs() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const char* hook = std::getenv("QORAUTHD_TEST_CLOCK_FILE");
  if (hook == nullptr || *hook == '\0') return now;
  std::ifstream in(hook);
  long long offsetSeconds = 0;
  if (!(in >> offsetSeconds)) return now;
  return now + offsetSeconds * 1000;
}

LoginThrottle::LoginThrottle(const ThrottleSettings& settings, Clock clock,
                             const StateFolder* folder)
    : settings_(settings),
      clock_(std::move(clock)),
      folder_(folder),
      names_(settings.maxNames),
      clients_(settings.maxClients) {}

// DOMAIN\name and name@domain are the account `name` of the realm: counted as one, so that
// spelling a name another way buys no further guesses.
std::string LoginThrottle::nameKey(const std::string& realm, const std::string& name) {
  // CORP\Alice and alice@corp both end as alice. A closing backslash or a leading @ is kept, so a
  // name that is not empty never becomes empty. The line break between realm and name is where
  // counts splits the key again.
  std::string bare = name;
  const size_t backslash = bare.rfind('\\');
  if (backslash != std::string::npos && backslash + 1 < bare.size()) bare.erase(0, backslash + 1);
  const size_t at = bare.find('@');
  if (at != std::string::npos && at > 0) bare.erase(at);
  std::string folded = bare.substr(0, kMaxNameBytes);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return realm + '\n' + folded;
}

// With 5 failures allowed, the sixth gives 500 ms, the seventh 1 s, the tenth 8 s, and the 16 s of
// the eleventh are cut to the default cap of 10 s. The limit of 30 doublings keeps the shift and
// the product within 64 bits.
std::chrono::milliseconds LoginThrottle::clientDelay(uid_t client, int64_t now) {
  const FailureRecord* r = clients_.find(uidKey(client), now, windowMs());
  if (r == nullptr || r->failures <= settings_.maxFailures) return std::chrono::milliseconds(0);
  const int doublings = std::min(r->failures - settings_.maxFailures - 1, 30);
  const auto delay = kFirstDelay * (int64_t{1} << doublings);
  return std::min<std::chrono::milliseconds>(delay, settings_.clientDelayCap);
}

LoginThrottle::Verdict LoginThrottle::check(const std::string& realm, const std::string& name,
                                            uid_t client) {
  const int64_t now = clock_();
  std::lock_guard<std::mutex> guard(mutex_);
  Verdict verdict;
  verdict.delay = clientDelay(client, now);
  const FailureRecord* r = names_.find(nameKey(realm, name), now, windowMs());
  if (r != nullptr && r->lockedUntilMs != 0) {
    verdict.locked = true;
    verdict.retryAfterSeconds = secondsUntil(r->lockedUntilMs, now);
  }
  return verdict;
}

std::string LoginThrottle::record(const std::string& realm, const std::string& name,
                                  uid_t client, bool failed) {
  const int64_t now = clock_();
  const int64_t window = windowMs();
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string key = nameKey(realm, name);
  std::string state = "none";
  if (!failed) {
    if (names_.erase(key)) dirty_ = true;
  } else {
    clients_.addFailure(uidKey(client), now, window);
    FailureRecord& r = names_.addFailure(key, now, window);
    state = "counted";
    // The failure that reaches the limit locks at once: with 5 allowed, the fifth one.
    if (r.failures >= settings_.maxFailures) {
      names_.lock(key, now + std::chrono::duration_cast<std::chrono::milliseconds>(
                                 settings_.lockTime).count(), window);
      state = "locked";
    }
    dirty_ = true;
  }
  // Runs after a success too, so a change held back by the one-second limit can still be written
  // now.
  saveSoon(now);
  return state;
}

std::vector<LoginThrottle::Count> LoginThrottle::counts(const std::string& realm,
                                                        const std::string& name) {
  const int64_t now = clock_();
  const int64_t window = windowMs();
  std::lock_guard<std::mutex> guard(mutex_);
  // The name as it is kept: folded and cut (nameKey).
  const std::string wanted = name.empty() ? std::string() : nameKey("", name).substr(1);
  std::vector<Count> result;
  for (const auto& [key, record] : names_.live(now, window)) {
    const size_t cut = key.find('\n');
    Count c;
    c.realm = key.substr(0, cut);
    c.name = key.substr(cut + 1);
    // Both names were folded by nameKey, so asking for CORP\Alice finds alice; the realm must
    // match exactly.
    if (!wanted.empty() && c.name != wanted) continue;
    if (!realm.empty() && c.realm != realm) continue;
    c.failures = record.failures;
    c.lockedForSeconds = record.lockedUntilMs == 0 ? 0 : secondsUntil(record.lockedUntilMs, now);
    result.push_back(std::move(c));
  }
  return result;
}

size_t LoginThrottle::reset(const std::string& realm, const std::string& name) {
  // counts takes mutex_ itself and must return before the guard below: one thread cannot lock a
  // std::mutex twice.
  const std::vector<Count> chosen = counts(realm, name);
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Count& c : chosen) names_.erase(c.realm + '\n' + c.name);
  if (!chosen.empty()) {
    dirty_ = true;
    std::string error;
    if (saveLocked(&error) != 0) Log("qorauthd: %s", error.c_str());
  }
  return chosen.size();
}

size_t LoginThrottle::namesHeld() {
  std::lock_guard<std::mutex> guard(mutex_);
  return names_.size();
}

void LoginThrottle::saveSoon(int64_t now) {
  // savedAtMs_ starts at 0, so the first change is written at once; later ones wait until a second
  // after the last successful write.
  if (!dirty_ || now - savedAtMs_ < kSaveEveryMs) return;
  std::string error;
  if (saveLocked(&error) != 0) Log("qorauthd: %s", error.c_str());
}

int LoginThrottle::save(std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  return saveLocked(error);
}

// Replaced whole (file_replace.h): a crash leaves the old counts or the new ones.
int LoginThrottle::saveLocked(std::string* error) {
  if (folder_ == nullptr || !dirty_) return 0;
  const int64_t now = clock_();
  const int64_t window = windowMs();
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [key, r] : names_.live(now, window)) {
    text += "N " + hexOf(key) + " " + std::to_string(r.failures) + " " +
            std::to_string(r.firstFailureMs) + " " + std::to_string(r.lockedUntilMs) + "\n";
  }
  for (const auto& [key, r] : clients_.live(now, window)) {
    // Only names are ever locked; the fixed 0 gives client lines the five fields that load
    // expects.
    text += "C " + hexOf(key) + " " + std::to_string(r.failures) + " " +
            std::to_string(r.firstFailureMs) + " 0\n";
  }
  QORReplaceOptions replace;
  replace.ownerOnly = true;
  if (QORReplaceFile(folder_->pathOf(kFileName), text.data(), text.size(), replace) != 0) {
    *error = "the login failure counts could not be written to " + folder_->pathOf(kFileName) +
             ": " + getErrorMessage();
    return -1;
  }
  // Cleared only once the file is replaced, so after a failed write a later save tries again.
  dirty_ = false;
  savedAtMs_ = now;
  return 0;
}

int LoginThrottle::load(std::string* error) {
  if (folder_ == nullptr) return 0;
  std::string ignored;
  const int fd = folder_->openFile(kFileName, O_RDONLY, &ignored);
  if (fd < 0) return 0;  // none yet
  std::string text;
  char buffer[65536];
  ssize_t n = 0;
  // Bounded like the tables: a file larger than they can hold is not read past it.
  const size_t limit = (settings_.maxNames + settings_.maxClients + 1) * (2 * (kMaxNameBytes + 64) + 80);
  // With the default sizes the limit is 11025 * 720 = 7938000 bytes. It is tested before a block
  // is added, so the text may pass it by less than one buffer.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < limit) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const int64_t window = windowMs();
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    *error = "the login failure counts in " + folder_->pathOf(kFileName) +
             " are not in a form this service reads; they start empty";
    return -1;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  size_t bad = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, hex, key, rest;
    FailureRecord r;
    // A line needs exactly five fields, and a sixth makes it bad. An N key without a line break is
    // refused because counts could not split it into realm and name.
    if (!(fields >> kind >> hex >> r.failures >> r.firstFailureMs >> r.lockedUntilMs) ||
        (fields >> rest) || (kind != "N" && kind != "C") || !fromHex(hex, &key) ||
        r.failures <= 0 || r.firstFailureMs < 0 || r.lockedUntilMs < 0 ||
        (kind == "N" && key.find('\n') == std::string::npos)) {
      ++bad;
      continue;
    }
    (kind == "N" ? names_ : clients_).restore(key, r, window);
  }
  // The good lines stay restored even though -1 is returned.
  if (bad != 0) {
    *error = std::to_string(bad) + " unreadable lines of " + folder_->pathOf(kFileName) +
             " were skipped";
    return -1;
  }
  return 0;
}
