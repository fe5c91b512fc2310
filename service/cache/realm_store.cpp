/*
 * Keeps stamped records in an LMDB environment and checks each value against a hash when it is
 * read. put packs the check, the stamp and the bytes into one value; get and forEach hand what
 * they read to decode, which takes it apart again. Each write is one transaction, followed after
 * its commit by flushWhenDue, because the environment is opened without syncing. Damage codes from
 * LMDB and failed checks both set damaged_, which nothing here clears.
 */
#include "service/cache/realm_store.h"

#include <lmdb.h>
#include <sodium.h>

#include <cstring>

namespace {

// Virtual room only: pages are taken as records come; a realm of 100,000 principals fits.
constexpr size_t kMapSize = size_t{256} << 20;
// A stored value is the check in bytes 0 to 15, the stamp in 16 to 23, lowest byte first, then the
// record's bytes; a record with empty bytes therefore takes 24.
constexpr size_t kCheckBytes = 16;
constexpr size_t kStampBytes = 8;

// LMDB's ways of saying that its file is not what it wrote.
bool meansDamage(int code) {
  return code == MDB_CORRUPTED || code == MDB_PAGE_NOTFOUND || code == MDB_INVALID ||
         code == MDB_VERSION_MISMATCH || code == MDB_BAD_TXN || code == MDB_PANIC;
}

void check(const std::string& key, const char* payload, size_t size,
           unsigned char out[kCheckBytes]) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kCheckBytes);
  // The key's length goes in first, so that key "ab" with payload "c" and key "a" with payload
  // "bc" do not hash the same input.
  const uint64_t keySize = key.size();
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&keySize),
                            sizeof keySize);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(key.data()),
                            key.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(payload), size);
  crypto_generichash_final(&state, out, kCheckBytes);
}

MDB_val valueOf(const std::string& text) {
  MDB_val v;
  v.mv_size = text.size();
  v.mv_data = const_cast<char*>(text.data());
  return v;
}

// A read transaction that ends with its scope.
class ReadTxn {
 public:
  explicit ReadTxn(MDB_env* env) : code_(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_)) {}
  ~ReadTxn() {
    if (code_ == 0) mdb_txn_abort(txn_);
  }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  int code() const { return code_; }
  MDB_txn* get() const { return txn_; }

 private:
  // Must stay declared before code_: members are initialised in this order, and code_'s
  // initialiser fills txn_ in, which a later nullptr would overwrite.
  MDB_txn* txn_ = nullptr;
  int code_;
};

}  // namespace

std::unique_ptr<RealmStore> RealmStore::open(const std::string& path, bool* damaged,
                                             std::string* error) {
  *damaged = false;
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  // MDB_NOSYNC: commits reach the file, flushes are flushWhenDue's (realm_store.h).
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOTLS | MDB_NOSYNC, 0600);
  MDB_dbi dbi = 0;
  if (rc == 0) {
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    if (rc == 0) {
      // Later transactions can use dbi only once this one has committed. A commit frees the
      // transaction even when it fails, so only the earlier failure aborts.
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0) {
    *damaged = meansDamage(rc);
    *error = std::string("the cache in ") + path + " cannot be opened: " + mdb_strerror(rc);
    if (env != nullptr) mdb_env_close(env);
    return nullptr;
  }
  return std::make_unique<RealmStore>(env, dbi);
}

RealmStore::~RealmStore() {
  // The 1 forces the flush, which MDB_NOSYNC would otherwise leave out.
  mdb_env_sync(env_, 1);
  mdb_env_close(env_);
}

void RealmStore::noteError(int code) const {
  if (meansDamage(code)) damaged_ = true;
}

void RealmStore::flushWhenDue() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t interval = std::chrono::nanoseconds(kFlushInterval).count();
  // The flag is tried only when a flush is due. A writer that finds it set returns at once instead
  // of waiting, and its commit may be left to a later flush or the destructor.
  if (now - lastFlush_.load() < interval || flushing_.exchange(true)) return;
  noteError(mdb_env_sync(env_, 1));
  // The clock is read again so that the interval runs from the end of the sync; after a failed
  // sync, too, the next try waits that long.
  lastFlush_ = std::chrono::steady_clock::now().time_since_epoch().count();
  flushing_ = false;
}

std::optional<StoredRecord> RealmStore::decode(const std::string& key, const char* data,
                                               size_t size) const {
  if (size < kCheckBytes + kStampBytes) {
    damaged_ = true;
    return std::nullopt;
  }
  unsigned char expected[kCheckBytes];
  check(key, data + kCheckBytes, size - kCheckBytes, expected);
  if (sodium_memcmp(expected, data, kCheckBytes) != 0) {
    damaged_ = true;
    return std::nullopt;
  }
  StoredRecord record;
  uint64_t stamp = 0;
  for (size_t i = 0; i < kStampBytes; ++i) {
    stamp |= static_cast<uint64_t>(static_cast<unsigned char>(data[kCheckBytes + i])) << (8 * i);
  }
  record.storedAt = static_cast<int64_t>(stamp);
  record.bytes.assign(data + kCheckBytes + kStampBytes, size - kCheckBytes - kStampBytes);
  return record;
}

std::optional<StoredRecord> RealmStore::get(const std::string& key) const {
  ReadTxn txn(env_);
  if (txn.code() != 0) {
    noteError(txn.code());
    return std::nullopt;
  }
  MDB_val k = valueOf(key), v;
  const int rc = mdb_get(txn.get(), dbi_, &k, &v);
  if (rc != 0) {
    noteError(rc);
    return std::nullopt;
  }
  // v points into LMDB's map and is valid only while txn is open; decode copies the bytes out
  // before that ends.
  return decode(key, static_cast<const char*>(v.mv_data), v.mv_size);
}

bool RealmStore::put(const std::string& key, const StoredRecord& record) {
  // Room for the check, which is filled in last because it covers the stamp and the bytes behind
  // it.
  std::string value(kCheckBytes, '\0');
  const uint64_t stamp = static_cast<uint64_t>(record.storedAt);
  for (size_t i = 0; i < kStampBytes; ++i) {
    value.push_back(static_cast<char>((stamp >> (8 * i)) & 0xff));
  }
  value += record.bytes;
  check(key, value.data() + kCheckBytes, value.size() - kCheckBytes,
        reinterpret_cast<unsigned char*>(&value[0]));
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) {
    noteError(rc);
    return false;
  }
  MDB_val k = valueOf(key), v = valueOf(value);
  rc = mdb_put(txn, dbi_, &k, &v, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    noteError(rc);
    return false;
  }
  rc = mdb_txn_commit(txn);
  noteError(rc);
  if (rc == 0) flushWhenDue();
  return rc == 0;
}

void RealmStore::erase(const std::string& key) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) {
    noteError(rc);
    return;
  }
  MDB_val k = valueOf(key);
  rc = mdb_del(txn, dbi_, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    noteError(rc);
    return;
  }
  rc = mdb_txn_commit(txn);
  noteError(rc);
  if (rc == 0) flushWhenDue();
}

size_t RealmStore::eraseWithPrefix(const std::string& prefix) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) {
    noteError(rc);
    return 0;
  }
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(txn, dbi_, &cursor);
  size_t erased = 0;
  MDB_val k = valueOf(prefix), v;
  // Keys are sorted, so those with the prefix lie together: for "l:" among "k:a", "l:ann", "l:bob"
  // and "m:x", the cursor starts at "l:ann", deletes two and stops at "m:x". An empty prefix needs
  // MDB_FIRST, as LMDB takes no empty key to search for.
  for (rc = rc == 0 ? mdb_cursor_get(cursor, &k, &v, prefix.empty() ? MDB_FIRST : MDB_SET_RANGE)
                    : rc;
       rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    if (k.mv_size < prefix.size() || std::memcmp(k.mv_data, prefix.data(), prefix.size()) != 0) {
      break;
    }
    rc = mdb_cursor_del(cursor, 0);
    if (rc != 0) break;
    ++erased;
  }
  if (cursor != nullptr) mdb_cursor_close(cursor);
  if (rc != 0 && rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    noteError(rc);
    // The abort undoes the deletions already made, so the answer is 0 whatever erased had reached.
    return 0;
  }
  rc = mdb_txn_commit(txn);
  noteError(rc);
  if (rc == 0) flushWhenDue();
  return rc == 0 ? erased : 0;
}

void RealmStore::forEach(
    const std::string& prefix,
    const std::function<bool(const std::string&, const StoredRecord&)>& visit) const {
  ReadTxn txn(env_);
  if (txn.code() != 0) {
    noteError(txn.code());
    return;
  }
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn.get(), dbi_, &cursor);
  if (rc != 0) {
    noteError(rc);
    return;
  }
  MDB_val k = valueOf(prefix), v;
  for (rc = mdb_cursor_get(cursor, &k, &v, prefix.empty() ? MDB_FIRST : MDB_SET_RANGE); rc == 0;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    const std::string key(static_cast<const char*>(k.mv_data), k.mv_size);
    if (key.compare(0, prefix.size(), prefix) != 0) break;
    const std::optional<StoredRecord> record =
        decode(key, static_cast<const char*>(v.mv_data), v.mv_size);
    // A record that fails its check ends the walk just as a false from visit does; decode has
    // marked the store damaged by then.
    if (!record || !visit(key, *record)) break;
  }
  if (rc != 0 && rc != MDB_NOTFOUND) noteError(rc);
  mdb_cursor_close(cursor);
}
