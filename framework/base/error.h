// The current error text of the calling thread. Every failing operation sets it before it
// returns its code; the request machinery reports it with the command's result.
#pragma once

#include <string>

#include "framework/base/export.h"

// printf-style; the format must be a literal (the compiler checks it). Text taken from elsewhere
// goes in as an argument: setErrorMessage("%s", text.c_str()).
QOR_FRAMEWORK_API void setErrorMessage(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

QOR_FRAMEWORK_API const std::string& getErrorMessage();
QOR_FRAMEWORK_API void clearErrorMessage();

// The common "bad argument" end of an operation: sets "Invalid argument" and returns -1.
QOR_FRAMEWORK_API int invalidArgument();
