// Moving a file over another.
#pragma once

#include "framework/base/export.h"

enum : unsigned {
  QOR_MOVEFILE_REPLACE_EXISTING = 1,  // replace an existing target
  QOR_MOVEFILE_WRITE_THROUGH = 8,     // fsync the file before and its folder after the rename
};

// Renames `from` to `to` (same file system). Without flag 1 an existing target makes it fail.
// When a target is replaced, the new file gets the replaced file's mode. Non-zero on success;
// 0 on failure, with the reason in the error message.
QOR_FRAMEWORK_API int MoveFileExAU(const char* from, const char* to, unsigned flags);
