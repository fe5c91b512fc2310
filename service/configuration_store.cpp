/*
 * Reads the configuration file into an immutable snapshot and swaps it into service. reload runs
 * read, then publish when that worked or countFailure when it did not. beginEdit reads a snapshot
 * of its own under the file lock and hands both to an Edit, whose destructor reloads before the
 * lock goes. mutex_ guards the current pointer and the counts, and is not held while the file is
 * read.
 */
#include "service/configuration_store.h"

#include <boost/make_shared.hpp>

#include "framework/base/error.h"
#include "framework/base/log.h"
#include "host/config_setup.h"

ConfigurationStore::ConfigurationStore(std::string path) : path_(std::move(path)) {}

int ConfigurationStore::read(SnapshotPtr* out, std::string* error) const {
  AgentConfiguration loaded;
  // A failed read returns before *out is touched, so the caller's pointer stays as it was.
  if (readAgentConfiguration(path_, &loaded, error) != 0) return -1;
  if (!loaded.warning.empty()) Log("qorauthd: warning: %s", loaded.warning.c_str());
  auto snapshot = boost::make_shared<ConfigurationSnapshot>();
  snapshot->message = QORConfiguration::Snapshot(std::move(loaded.message));
  snapshot->rightsView = QORConfiguration::Snapshot(std::move(loaded.rightsView));
  *out = std::move(snapshot);
  return 0;
}

// The process's local configuration follows too, so that what reads it outside a request's pin
// (the environment cache) sees the same file.
void ConfigurationStore::publish(SnapshotPtr snapshot) {
  QORConfiguration::setLocalSnapshot(snapshot->message);
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(snapshot);
  ++counts_.reloads;
  counts_.lastSucceeded = true;
  counts_.lastSuccess = std::chrono::system_clock::now();
}

void ConfigurationStore::countFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.reloads;
  ++counts_.failures;
  // lastSuccess is left alone: one good reload and then a failed one give 2 reloads, 1 failure and
  // the time of the first.
  counts_.lastSucceeded = false;
}

int ConfigurationStore::reload(std::string* error) {
  SnapshotPtr snapshot;
  if (read(&snapshot, error) != 0) {
    countFailure();
    const bool kept = static_cast<bool>(current());
    Log("qorauthd: configuration %s not loaded: %s%s", path_.c_str(), error->c_str(),
        kept ? "; the last good configuration stays in service" : "");
    return -1;
  }
  publish(std::move(snapshot));
  Log("qorauthd: configuration %s loaded", path_.c_str());
  return 0;
}

SnapshotPtr ConfigurationStore::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

ConfigurationStore::ReloadCounts ConfigurationStore::reloadCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::unique_ptr<ConfigurationStore::Edit> ConfigurationStore::beginEdit(std::string* error) {
  auto lock = std::make_unique<QORFileLock>(path_);
  if (!lock->held()) {
    *error = getErrorMessage();
    return nullptr;
  }
  SnapshotPtr fresh;
  // Returning here destroys the local lock, so a failed start of an edit does not keep other
  // writers out.
  if (read(&fresh, error) != 0) return nullptr;
  return std::make_unique<Edit>(*this, std::move(lock), std::move(fresh));
}

ConfigurationStore::Edit::Edit(ConfigurationStore& store, std::unique_ptr<QORFileLock> lock,
                               SnapshotPtr snapshot)
    : store_(store), lock_(std::move(lock)), snapshot_(std::move(snapshot)) {}

// Read back under the lock, so that no other writer comes between the edit and its taking
// effect; an edit that stored nothing reads the same file again.
ConfigurationStore::Edit::~Edit() {
  // A destructor has no caller to hand the error to; reload has logged it by the time it returns.
  std::string error;
  store_.reload(&error);
  lock_.reset();
}
