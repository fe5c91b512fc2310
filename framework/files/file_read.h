// Reading a whole file that outside hands may have placed: only a regular file is read, a link
// in the last component of the path is not followed, the size is capped, and nothing waits on
// a FIFO or a device.
//
// Threads: safe from several threads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "framework/base/export.h"

enum : int {
  QOR_READ_MISSING = 1,  // no file of that name: not a failure, so not a result code
};

// 0 and *out (and *info, when given, from the descriptor that was read); QOR_READ_MISSING when
// there is no such file; -1 with the error message naming the file and the reason otherwise.
QOR_FRAMEWORK_API int QORReadRegularFile(const std::string& path, size_t maxSize,
                                         std::string* out, struct stat* info = nullptr);
