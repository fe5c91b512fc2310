/*
 * Keeps logins and passwords sealed in a store file beside the configuration, under two keys
 * derived from a master key in a second file. A change takes the configuration's lock, loads the
 * whole store into a map, edits the map and writes the complete file anew; a lookup does the same
 * load without the lock and opens just the entry asked for. Loading checks the file itself, then
 * the key, then the store's keyed hash, and parses entries last, so nothing is parsed before the
 * hash matches. Process-wide atomics feed version(), which lets callers notice that the store
 * changed.
 */
#include "framework/storage/protected_storage.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/files/file_lock.h"
#include "framework/files/file_replace.h"

// Layout. The key file: magic, the master key, a check value of the key (so that a damaged
// key is told apart from a damaged store). The store: magic, entry count, the entries, and a
// keyed hash of everything before it, which catches entries removed, reordered or truncated.
// Each entry: its key in the clear (realm ids, not secret), a random nonce and the sealed
// login and password, authenticated together with the entry's key so that sealed values
// cannot be moved to another entry.
namespace {

constexpr char kKeyMagic[8] = {'Q', 'O', 'R', 'P', 'K', 'E', 'Y', '1'};
constexpr char kStoreMagic[8] = {'Q', 'O', 'R', 'P', 'S', 'T', 'R', '1'};
// The extra byte holds the literal's terminator; the derivation reads the 8 characters before it.
// Another context gives other subkeys, and existing stores could no longer be opened.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "QORstore";
// Different subkey numbers give unrelated keys from one master key: this one seals entries, the
// next one keys the hash over the store. Both numbers are part of the file format.
constexpr uint64_t kEntrySubkey = 1;
constexpr uint64_t kStoreSubkey = 2;
constexpr size_t kMasterBytes = crypto_kdf_KEYBYTES;
constexpr size_t kCheckBytes = 16;
// 8 + 32 + 16 = 56 bytes: magic at 0, master key at 8, check value at 40.
constexpr size_t kKeyFileSize = sizeof kKeyMagic + kMasterBytes + kCheckBytes;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kMacBytes = crypto_generichash_BYTES;
// Applied in readFile before the buffer is sized, so it bounds how much memory one file can claim.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
constexpr size_t kMaxKeyLength = 4096;
constexpr size_t kMaxSecretLength = 64 * 1024;

// Bytes that may hold secrets: wiped when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  ~SecretBytes() { wipe(); }
  // Not copyable, so that no second buffer with the same secret comes about by accident.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void resize(size_t size) {
    // Wiped before the assignment, because a growing vector frees its old block and the bytes in
    // it would then be out of reach.
    wipe();
    bytes_.assign(size, 0);
  }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  void wipe() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  std::vector<unsigned char> bytes_;
};

// Both keys are all zeros until loadKey has succeeded; a caller must not seal, open or hash with
// them before that.
struct Keys {
  SecretBytes entry{crypto_aead_xchacha20poly1305_ietf_KEYBYTES};
  SecretBytes store{crypto_generichash_KEYBYTES};
};

// The nonce and the ciphertext with its tag, exactly as they stand in the file. Entries that a
// change doesn't touch are written back from here without being decrypted.
struct Entry {
  std::string nonce;
  std::string sealed;
};
using Entries = std::map<std::string, Entry>;

struct Paths {
  std::string store;
  std::string key;
};

const char kStoreSuffix[] = ".secrets";
const char kKeySuffix[] = ".key";

// The suffix goes after the full configuration name, extension included: "agent.conf" gives
// "agent.conf.secrets" and "agent.conf.key".
Paths storagePaths() {
  const std::string base = getConfigurationFile();
  return {base + kStoreSuffix, base + kKeySuffix};
}

bool sodiumReady() {
  // Runs once per process, and the static guard makes concurrent first calls wait. The result is
  // kept, so a failed initialisation is not tried again. sodium_init answers 1 when the library
  // was already initialised, hence the test for negative values only.
  static const int rc = sodium_init();
  if (rc < 0) {
    setErrorMessage("Protected storage: libsodium cannot be initialised");
    return false;
  }
  return true;
}

// Missing stands apart from Failed because only a missing file may be taken as an empty store; a
// file that exists but can't be used must stop the operation.
enum class Read { Ok, Missing, Failed };

// Changes this process made (or tried), counted after the file is written: a reader that read
// the version before the store never pairs the new count with the old entries.
std::atomic<uint64_t> localChanges{0};
// Raised only by noteOutsideChange; version() copies it together with the watched flag.
std::atomic<uint64_t> outsideChanges{0};
std::atomic<bool> watched{false};

struct CountChange {
  // Sits in the destructor so that every exit is counted, failed saves too: a write that reported
  // an error may still have changed the file, and one count too many only makes callers look
  // again.
  ~CountChange() { localChanges.fetch_add(1, std::memory_order_acq_rel); }
};

int64_t nanoseconds(const struct timespec& t) {
  // Widened before the multiplication, so that a 32-bit time_t can't overflow: 2 s and 5 ns become
  // 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

QORProtectedStorage::FileStamp stampOf(const std::string& path) {
  QORProtectedStorage::FileStamp stamp;
  struct stat st {};
  // lstat stamps a symbolic link itself and not its target, in line with readFile, which refuses
  // links. Whatever the reason for a failure, the stamp stays at its defaults with present false.
  if (lstat(path.c_str(), &st) != 0) return stamp;
  stamp.present = true;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modifiedNs = nanoseconds(st.st_mtim);
  // The change time also moves on chmod and chown, which leave the modification time alone yet
  // decide whether trustworthy accepts the file.
  stamp.changedNs = nanoseconds(st.st_ctim);
  return stamp;
}

// A key or store that someone else owns may have been planted, and one that others can read
// has leaked: neither is used, and the error says how to mend it.
[[nodiscard]] bool trustworthy(const std::string& path, const struct stat& st) {
  // Compared with the effective uid, the one that file access and newly created files go by.
  if (st.st_uid != geteuid()) {
    setErrorMessage(
        "Protected storage: %s belongs to uid %u, not to the user running the agent (uid %u); "
        "remove it, or give it to that user with chown",
        path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    return false;
  }
  // Any single group or other bit is enough: 0640 & 0077 leaves 0040 and is refused, while 0600
  // leaves 0.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    setErrorMessage(
        "Protected storage: %s is open to other users (mode %04o); its secrets must be taken "
        "as known to them: make it private with chmod 600 and change the stored passwords",
        path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

[[nodiscard]] Read readFile(const std::string& path, SecretBytes* out) {
  // O_NONBLOCK: a FIFO planted under the name must not make us wait.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Only a name that doesn't exist counts as missing. A symbolic link fails with ELOOP because
    // of O_NOFOLLOW and is reported as a failure.
    if (errno == ENOENT) return Read::Missing;
    setErrorMessage("Protected storage: cannot open %s: %s", path.c_str(), strerror(errno));
    return Read::Failed;
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // below even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    close(fd);
    setErrorMessage("Protected storage: %s is not a regular file of a plausible size",
                    path.c_str());
    return Read::Failed;
  }
  if (!trustworthy(path, st)) {
    close(fd);
    return Read::Failed;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before the size fstat gave; that is a failure, so callers
    // never get a buffer with an unread tail of zeros.
    if (n <= 0) {
      close(fd);
      setErrorMessage("Protected storage: cannot read %s", path.c_str());
      return Read::Failed;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return Read::Ok;
}

// Replaces (or, for a new key, creates and never replaces) `path`, mode 0600: a reader sees
// the old file or the new one, never a half-written one. Runs under the storage lock, so the
// temporary files of killed saves are cleared on the way.
[[nodiscard]] bool writeFileSafely(const std::string& path, const unsigned char* data, size_t size,
                                   bool replaceExisting) {
  QORReplaceOptions options;
  options.replaceExisting = replaceExisting;
  options.ownerOnly = true;
  options.removeStale = true;
  if (QORReplaceFile(path, data, size, options) != 0) {
    // Copied into a string of its own before setErrorMessage sets the message anew.
    const std::string reason = getErrorMessage();
    setErrorMessage("Protected storage: %s", reason.c_str());
    return false;
  }
  return true;
}

// An unkeyed 16-byte hash of the master key. createKey stores it right behind the key and parseKey
// computes it again, so both must go through this function.
void keyCheck(const unsigned char* master, unsigned char* check) {
  crypto_generichash(check, kCheckBytes, master, kMasterBytes, nullptr, 0);
}

// Fills both subkeys from the 32 master bytes. When it answers false, one or both may be unset and
// must not be used.
[[nodiscard]] bool deriveKeys(const unsigned char* master, Keys* keys) {
  return crypto_kdf_derive_from_key(keys->entry.data(), keys->entry.size(), kEntrySubkey,
                                    kKdfContext, master) == 0 &&
         crypto_kdf_derive_from_key(keys->store.data(), keys->store.size(), kStoreSubkey,
                                    kKdfContext, master) == 0;
}

[[nodiscard]] bool parseKey(const std::string& path, const SecretBytes& file, Keys* keys) {
  unsigned char check[kCheckBytes];
  // The exact size is tested first, since the offsets used below rely on all 56 bytes being there.
  if (file.size() == kKeyFileSize && std::memcmp(file.data(), kKeyMagic, sizeof kKeyMagic) == 0) {
    const unsigned char* master = file.data() + sizeof kKeyMagic;
    keyCheck(master, check);
    if (sodium_memcmp(check, master + kMasterBytes, kCheckBytes) == 0 && deriveKeys(master, keys))
      return true;
  }
  setErrorMessage("Protected storage: the key %s is damaged", path.c_str());
  return false;
}

[[nodiscard]] bool createKey(const std::string& path) {
  // The buffer is a SecretBytes because it holds the master key in the clear; it is wiped when the
  // function returns.
  SecretBytes file(kKeyFileSize);
  std::memcpy(file.data(), kKeyMagic, sizeof kKeyMagic);
  unsigned char* master = file.data() + sizeof kKeyMagic;
  crypto_kdf_keygen(master);
  keyCheck(master, master + kMasterBytes);
  // Never over an existing key: another process may have made one just now.
  return writeFileSafely(path, file.data(), file.size(), false);
}

// Loads the key; makes one first when `mayCreate` and there is none.
[[nodiscard]] bool loadKey(const Paths& paths, bool mayCreate, Keys* keys) {
  SecretBytes file;
  Read r = readFile(paths.key, &file);
  if (r == Read::Missing && mayCreate) {
    // The file is read again whether or not creation worked. If another process made its key
    // first, createKey fails but the read succeeds, and that key is the one to use: two writers
    // must not go on with different keys.
    const bool created = createKey(paths.key);
    r = readFile(paths.key, &file);
    if (!created && r != Read::Ok) return false;
  }
  // Reached mostly from loadStore with a store present. Making a new key here would not help, as
  // the existing entries can be opened only with the old one.
  if (r == Read::Missing) {
    setErrorMessage("Protected storage: the key %s is missing while %s exists",
                    paths.key.c_str(), paths.store.c_str());
    return false;
  }
  return r == Read::Ok && parseKey(paths.key, file, keys);
}

void putU32(std::string* out, uint32_t v) {
  // Least significant byte first, whatever the machine's own order: 300 (0x12C) is written as 2C
  // 01 00 00. Cursor::u32 reads it back.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A cursor over the store's bytes that never reads past them.
class Cursor {
 public:
  Cursor(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}
  bool u32(uint32_t* v) {
    // Compares the bytes left and not an advanced pointer, so even a huge length from the file
    // can't run past the end or wrap. On failure the position stays where it was.
    if (end_ - p_ < 4) return false;
    *v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
         static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    p_ += 4;
    return true;
  }
  bool bytes(size_t n, std::string* out) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    out->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool atEnd() const { return p_ == end_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// Expects the store without its trailing hash. On false, `out` may hold the entries parsed so far,
// which loadStore clears.
[[nodiscard]] bool parseEntries(const unsigned char* data, size_t size, Entries* out) {
  Cursor c(data, size);
  std::string magic;
  uint32_t count = 0;
  if (!c.bytes(sizeof kStoreMagic, &magic) ||
      std::memcmp(magic.data(), kStoreMagic, sizeof kStoreMagic) != 0 || !c.u32(&count))
    return false;
  // The count needs no limit of its own: each round consumes bytes, so a count that is too high
  // fails as soon as the data runs out.
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    Entry e;
    uint32_t keyLength = 0, sealedLength = 0;
    // A sealed value has at least 16 tag bytes and the 4-byte login length, 20 in all; unseal
    // subtracts on the strength of this. emplace refuses a key that occurs twice, and that refuses
    // the whole store.
    if (!c.u32(&keyLength) || keyLength == 0 || keyLength > kMaxKeyLength ||
        !c.bytes(keyLength, &key) || !c.bytes(kNonceBytes, &e.nonce) || !c.u32(&sealedLength) ||
        sealedLength < kTagBytes + 4 || !c.bytes(sealedLength, &e.sealed) ||
        !out->emplace(std::move(key), std::move(e)).second)
      return false;
  }
  // Bytes left over after the last entry make the store invalid too.
  return c.atEnd();
}

// Reads the store: Ok with its entries (the keys loaded), Missing, or Failed.
[[nodiscard]] Read loadStore(const Paths& paths, bool mayCreateKey, Keys* keys, Entries* entries) {
  SecretBytes file;
  const Read r = readFile(paths.store, &file);
  if (r == Read::Failed) return r;
  if (r == Read::Missing) {
    // The key file is written here, before the first store is, so a reader without the lock that
    // finds a store also finds its key. A lookup passes false and leaves no key behind when there
    // is no store.
    if (mayCreateKey && !loadKey(paths, true, keys)) return Read::Failed;
    return Read::Missing;
  }
  if (!loadKey(paths, false, keys)) return Read::Failed;
  unsigned char mac[kMacBytes];
  // The order of the conditions matters: the size must reach 8 + 4 + 32 = 44 bytes before the hash
  // length is subtracted, and the hash must match before parseEntries sees the data.
  const bool intact =
      file.size() >= sizeof kStoreMagic + 4 + kMacBytes &&
      crypto_generichash(mac, sizeof mac, file.data(), file.size() - kMacBytes, keys->store.data(),
                         keys->store.size()) == 0 &&
      sodium_memcmp(mac, file.data() + file.size() - kMacBytes, kMacBytes) == 0 &&
      parseEntries(file.data(), file.size() - kMacBytes, entries);
  if (!intact) {
    setErrorMessage("Protected storage: %s is damaged or was tampered with",
                    paths.store.c_str());
    entries->clear();
    return Read::Failed;
  }
  return Read::Ok;
}

// Writes entries in the map's key order. With one entry of key length 5, login length 3 and
// password length 4, the sealed part is 4 + 3 + 4 + 16 = 27 bytes, the entry 4 + 5 + 24 + 4 + 27 =
// 64, and the file 12 + 64 + 32 = 108.
[[nodiscard]] bool saveStore(const Paths& paths, const Keys& keys, const Entries& entries) {
  std::string out(kStoreMagic, sizeof kStoreMagic);
  putU32(&out, static_cast<uint32_t>(entries.size()));
  for (const auto& [key, e] : entries) {
    putU32(&out, static_cast<uint32_t>(key.size()));
    out += key;
    out += e.nonce;
    putU32(&out, static_cast<uint32_t>(e.sealed.size()));
    out += e.sealed;
  }
  unsigned char mac[kMacBytes];
  crypto_generichash(mac, sizeof mac, reinterpret_cast<const unsigned char*>(out.data()),
                     out.size(), keys.store.data(), keys.store.size());
  out.append(reinterpret_cast<const char*>(mac), sizeof mac);
  return writeFileSafely(paths.store, reinterpret_cast<const unsigned char*>(out.data()),
                         out.size(), true);
}

Entry seal(const Keys& keys, const std::string& key, const std::string& login,
           const std::string& password) {
  // Plaintext layout: the login's length in 4 bytes, the login, then the password up to the end.
  // The length marks the border, so both may hold any bytes and either may be empty.
  SecretBytes plain(4 + login.size() + password.size());
  const uint32_t n = static_cast<uint32_t>(login.size());
  for (int i = 0; i < 4; ++i) plain.data()[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xFF);
  std::memcpy(plain.data() + 4, login.data(), login.size());
  std::memcpy(plain.data() + 4 + login.size(), password.data(), password.size());

  Entry e;
  e.nonce.resize(kNonceBytes);
  // A fresh nonce for each seal, also when the same entry is replaced, since a nonce must not be
  // used twice under one key. At 24 bytes, random ones need no counter to stay distinct.
  randombytes_buf(&e.nonce[0], kNonceBytes);
  e.sealed.resize(plain.size() + kTagBytes);
  unsigned long long sealedLength = 0;
  // The entry's key goes in as additional data: it is authenticated but not stored in the sealed
  // part, so unseal must pass the same key or decryption fails.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(&e.sealed[0]), &sealedLength, plain.data(), plain.size(),
      reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr,
      reinterpret_cast<const unsigned char*>(e.nonce.data()), keys.entry.data());
  e.sealed.resize(static_cast<size_t>(sealedLength));
  return e;
}

// Needs an entry that came through parseEntries or seal, because the subtraction below would wrap
// for a sealed value shorter than the tag. On false the outputs are untouched.
[[nodiscard]] bool unseal(const Keys& keys, const std::string& key, const Entry& e,
                          std::string* login, std::string* password) {
  SecretBytes plain(e.sealed.size() - kTagBytes);
  unsigned long long plainLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &plainLength, nullptr,
          reinterpret_cast<const unsigned char*>(e.sealed.data()), e.sealed.size(),
          reinterpret_cast<const unsigned char*>(key.data()), key.size(),
          reinterpret_cast<const unsigned char*>(e.nonce.data()), keys.entry.data()) != 0)
    return false;
  const unsigned char* p = plain.data();
  const uint32_t n = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  // Keeps the login inside the plaintext. With 11 plain bytes and n = 3, 3 is within the 7 after
  // the length field, and the password gets the remaining 4.
  if (n > plainLength - 4) return false;
  login->assign(reinterpret_cast<const char*>(p + 4), n);
  password->assign(reinterpret_cast<const char*>(p + 4 + n), plainLength - 4 - n);
  return true;
}

// The same limits as in parseEntries: a key outside them would be written without complaint, and
// from then on the whole store would be refused as damaged.
bool validKey(const std::string& key) {
  if (!key.empty() && key.size() <= kMaxKeyLength) return true;
  setErrorMessage("Protected storage: an entry key must hold 1 to %zu bytes", kMaxKeyLength);
  return false;
}

}  // namespace

int QORProtectedStorage::setLogin(const std::string& key, const std::string& login,
                                  const std::string& password) {
  if (!sodiumReady() || !validKey(key)) return qor_result::kFailed;
  if (login.size() > kMaxSecretLength || password.size() > kMaxSecretLength) {
    setErrorMessage("Protected storage: login or password too long");
    return qor_result::kFailed;
  }
  const Paths paths = storagePaths();
  // Read, change and write as one step against every other writer (the configuration's lock).
  QORFileLock lock(getConfigurationFile());
  // Declared after the lock and so destroyed before it: the count goes up once the file is written
  // and while other writers are still kept out.
  const CountChange counted;
  if (!lock.held()) return qor_result::kFailed;
  QORRemoveStaleTemporaries(paths.key);  // copies of the key from a killed first save
  Keys keys;
  Entries entries;
  // Missing is fine here: the keys are loaded and the map is empty, so the first entry starts a
  // new store. A damaged store ends the call and is not overwritten.
  if (loadStore(paths, true, &keys, &entries) == Read::Failed) return qor_result::kFailed;
  entries[key] = seal(keys, key, login, password);
  return saveStore(paths, keys, entries) ? 0 : -1;
}

// Works without the lock because the store is replaced as a whole and createKey never replaces an
// existing key, so whichever store is read fits the key.
int QORProtectedStorage::getLogin(const std::string& key, std::string* login,
                                  std::string* password) {
  if (login == nullptr || password == nullptr) return invalidArgument();
  if (!sodiumReady()) return qor_result::kFailed;
  const Paths paths = storagePaths();
  Keys keys;
  Entries entries;
  const Read r = loadStore(paths, false, &keys, &entries);
  // Tested before the lookup, since a failed load also leaves the map empty and would otherwise
  // pass for a missing entry.
  if (r == Read::Failed) return qor_result::kFailed;
  const auto it = entries.find(key);
  if (r == Read::Missing || it == entries.end()) return kNoEntry;
  if (!unseal(keys, key, it->second, login, password)) {
    setErrorMessage("Protected storage: %s is damaged or was tampered with", paths.store.c_str());
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}

int QORProtectedStorage::removeLogin(const std::string& key) {
  if (!sodiumReady()) return qor_result::kFailed;
  const Paths paths = storagePaths();
  QORFileLock lock(getConfigurationFile());
  const CountChange counted;
  if (!lock.held()) return qor_result::kFailed;
  QORRemoveStaleTemporaries(paths.key);  // copies of the key from a killed first save
  Keys keys;
  Entries entries;
  const Read r = loadStore(paths, false, &keys, &entries);
  if (r == Read::Failed) return qor_result::kFailed;
  // With nothing to remove, the file is left as it is. The change is counted all the same, so
  // version() differs although the store doesn't.
  if (r == Read::Missing || entries.erase(key) == 0) return qor_result::kOk;
  return saveStore(paths, keys, entries) ? 0 : -1;
}

QORProtectedStorage::Version QORProtectedStorage::version() {
  Version v;
  // Read first: a change counted after this call may already be in the files read below, never
  // the other way round.
  v.localChanges = localChanges.load(std::memory_order_acquire);
  v.outsideChanges = outsideChanges.load(std::memory_order_acquire);
  v.watched = watched.load(std::memory_order_acquire);
  Paths paths = storagePaths();
  // Tests the flag already copied into the version, so the stamps always agree with the flag
  // returned. When watched, both stamps stay at their defaults and compare equal.
  if (!v.watched) {
    v.store = stampOf(paths.store);
    v.key = stampOf(paths.key);
  }
  v.storePath = std::move(paths.store);
  v.keyPath = std::move(paths.key);
  return v;
}

void QORProtectedStorage::setWatched(bool watchedNow) {
  // Turning the watch on or off also makes versions unequal, as the flag is part of the
  // comparison; callers then read their entries once more.
  watched.store(watchedNow, std::memory_order_release);
}

void QORProtectedStorage::noteOutsideChange() {
  // Adds one per call, whoever made the change; callers compare the number only for equality.
  outsideChanges.fetch_add(1, std::memory_order_acq_rel);
}

bool QORProtectedStorage::isStorageFile(const std::string& configName, const std::string& name) {
  // Takes bare file names, not paths, and matches the full name, so other files that merely begin
  // with the configuration's name don't count. It shares the suffixes with storagePaths, which
  // keeps the two in step.
  return name == configName + kStoreSuffix || name == configName + kKeySuffix;
}
