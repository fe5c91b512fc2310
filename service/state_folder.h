// The service's state folder (`qorauthd --state DIR`): what the service keeps across restarts
// (the directory cache, offline logins, what other parts of the service record) lives here and
// nowhere else. The folder is the service user's alone: made 0700 when it is missing, refused
// when it is a symlink, not a folder, owned by another user or open to group or others. Files
// and subfolders are reached relative to the folder's descriptor with O_NOFOLLOW, so a link
// planted in it is refused rather than followed; files are made 0600, subfolders 0700, and an
// existing one that is open to group or others is refused as the folder is.
//
// A name in the folder is one path component: no '/', not "." or "..", not empty.
//
// Threads: safe for concurrent use once opened (it only reads its own fixed fields; the file
// system serialises the rest).
#pragma once

#include <memory>
#include <string>

#include "framework/files/descriptor.h"

// Root's default; anyone else's is $XDG_STATE_HOME/qor-agent (else ~/.local/state/qor-agent).
constexpr char kDefaultStatePath[] = "/var/lib/qor-agent/";

class StateFolder {
 public:
  // The folder at `path` (empty: the default above), made when missing. Null with *error
  // saying what is wrong with it.
  [[nodiscard]] static std::unique_ptr<StateFolder> open(const std::string& path,
                                                         std::string* error);
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  const std::string& path() const { return path_; }
  // `name`'s path in the folder (for libraries that open by path, such as LMDB).
  std::string pathOf(const std::string& name) const;

  // Opens the file `name` with `flags` (O_CREAT makes it 0600); O_NOFOLLOW and O_CLOEXEC are
  // always added. The descriptor, or -1 with *error.
  [[nodiscard]] int openFile(const std::string& name, int flags, std::string* error) const;
  // The subfolder `name`, made 0700 when missing and checked as the folder is, opened as a
  // state folder of its own. Null with *error.
  [[nodiscard]] std::unique_ptr<StateFolder> subfolder(const std::string& name,
                                                       std::string* error) const;
  // Removes the file or subfolder `name` with what it holds (missing is no error). 0; -1 with
  // *error.
  [[nodiscard]] int remove(const std::string& name, std::string* error) const;
  // Renames `name` to `newName` in the folder (replacing nothing). 0; -1 with *error.
  [[nodiscard]] int rename(const std::string& name, const std::string& newName,
                           std::string* error) const;

  StateFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

 private:
  const std::string path_;
  const QORDescriptor fd_;
};

// Whether `name` is one path component that the folder accepts.
bool isStateName(const std::string& name);
