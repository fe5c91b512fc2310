// Temporary files beside a target, for safe replacement.
//
// Threads: safe from several threads (names are random and made with O_EXCL).
#pragma once

#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API TemporaryFile {
 public:
  // Creates a new empty file with an unpredictable name in the folder of `path`
  // ("<path>.tmp.XXXXXX", mode 0600, created exclusively so that no other process or link can
  // take the name) and puts its name in *out. 0 on success, -1 otherwise.
  static int generateTmpName(std::string* out, const std::string& path);
};
