// Temporary files beside a target, for safe replacement.
//
// Threads: safe from several threads (names are random and made with O_EXCL).
#pragma once

#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API TemporaryFile {
 public:
  // Creates a new empty file with an unpredictable name in the folder of `path`
  // ("<path>.tmp.XXXXXXXXXXXX", mode 0600 whatever the umask, created exclusively and without
  // following a link, so that no other process or link can take the name) and puts its name in
  // *out. 0 on success, -1 otherwise.
  static int generateTmpName(std::string* out, const std::string& path);

  // The same, handing over the open descriptor (write-only, close-on-exec) in *fd: a file is
  // written through the descriptor that made it, never reopened by a name that someone may
  // have swapped meanwhile. The caller closes it.
  static int create(const std::string& path, std::string* out, int* fd);

  // Whether `name` (a bare file name) is one that create() makes for the file named
  // `targetName`.
  static bool isTmpNameOf(const std::string& name, const std::string& targetName);
};
