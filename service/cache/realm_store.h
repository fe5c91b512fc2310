// The cache of one directory realm on disk: one LMDB environment in a folder of its own
// (state/cache/<realm id>/, its files 0600), mapping keys to records stamped with the time they
// were stored. LMDB's map is the in-memory copy: a read is a lookup in mapped pages, and a
// restart of the service finds the same records. Every record carries a keyed check of its key
// and bytes (BLAKE2b), so that a damaged page is noticed and never taken for an answer.
//
// A store that LMDB cannot open (damaged headers, another version's layout) or whose record
// fails its check is `damaged()`: its owner sets the folder aside and starts a fresh one.
//
// Commits are not flushed to the disk one by one: a flush costs milliseconds on a busy disk,
// and every lookup and login that the directory answers writes a record, so each would wait
// for the disk and all of them for one another behind LMDB's one writer. A commit is in the
// file (the kernel's cache) when it returns, so a stop or a crash of the service loses
// nothing; a write flushes the store when the last flush is older than kFlushInterval, and
// the store is flushed when it is closed. A crash of the machine may lose the writes since the
// last flush (or the kernel's own write-back), or leave pages that fail their checks: the
// store is then damaged and set aside as any damaged store, which costs a cold start, never a
// wrong answer.
//
// Threads: safe for concurrent use (LMDB: readers without locks, MDB_NOTLS so that a read may
// run on any worker; one writer at a time under LMDB's own lock; one flush at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct MDB_env;

struct StoredRecord {
  int64_t storedAt = 0;  // seconds since the epoch, by the cache's clock
  std::string bytes;
};

class RealmStore {
 public:
  static constexpr std::chrono::seconds kFlushInterval{1};

  // Opens (or makes) the environment in the folder at `path`. Null with *error, and
  // *damaged set when the files are there but not a store LMDB can read.
  static std::unique_ptr<RealmStore> open(const std::string& path, bool* damaged,
                                          std::string* error);
  ~RealmStore();
  RealmStore(const RealmStore&) = delete;
  RealmStore& operator=(const RealmStore&) = delete;

  // The record of `key`, if there is one that passes its check.
  std::optional<StoredRecord> get(const std::string& key) const;
  // Stores (or replaces) the record; false when it could not be written.
  bool put(const std::string& key, const StoredRecord& record);
  void erase(const std::string& key);
  // Erases every record whose key starts with one of `prefixes` (empty: every record); answers
  // how many went.
  size_t eraseWithPrefix(const std::string& prefix);
  // Every record whose key starts with `prefix`, in key order, until `visit` answers false.
  void forEach(const std::string& prefix,
               const std::function<bool(const std::string&, const StoredRecord&)>& visit) const;

  bool damaged() const { return damaged_.load(); }

  explicit RealmStore(MDB_env* env, unsigned dbi) : env_(env), dbi_(dbi) {}

 private:
  // Marks the store damaged on LMDB's codes for a broken file.
  void noteError(int code) const;
  // After a commit: flushes the store when the last flush is older than kFlushInterval.
  void flushWhenDue();
  std::optional<StoredRecord> decode(const std::string& key, const char* data,
                                     size_t size) const;

  MDB_env* env_;  // owned: closed by the destructor
  unsigned dbi_;
  mutable std::atomic<bool> damaged_{false};
  std::atomic<int64_t> lastFlush_{0};  // steady clock, nanoseconds
  std::atomic<bool> flushing_{false};
};
