// Replacing a file whole: a temporary file in the target's folder is made exclusively, written
// through the descriptor that made it, flushed, renamed over the target, and the folder
// flushed. A reader sees the old file or the new one, never a part; nothing is ever reopened by
// name, so a link planted in the folder meanwhile reaches nothing.
//
// Threads: safe from several threads for different targets. Replacements of one target by
// several writers must be serialised by the caller (QORFileLock), and only a caller that holds
// that lock may ask for the removal of stale temporary files.
#pragma once

#include <cstddef>
#include <string>

#include "framework/base/export.h"

struct QORReplaceOptions {
  // Replace an existing target; when false an existing target makes the replacement fail.
  bool replaceExisting = true;
  // Mode 0600 whatever the target had; otherwise a replaced target's mode is kept (a
  // configuration may be readable by others on purpose) and a new file gets 0600.
  bool ownerOnly = false;
  // Remove the target's temporary files that saves killed before their rename left behind.
  // Only under the lock that every writer of the target takes.
  bool removeStale = false;
};

// Removes the temporary files of `path` that killed saves left: names that TemporaryFile makes
// for it, regular files owned by the running user. Only under the lock that every writer of
// `path` takes, or a save in progress loses its file.
QOR_FRAMEWORK_API void QORRemoveStaleTemporaries(const std::string& path);

// 0 on success; -1 with the error message set, the target as it was and no temporary file left.
QOR_FRAMEWORK_API int QORReplaceFile(const std::string& path, const void* data, size_t size,
                                     const QORReplaceOptions& options);
