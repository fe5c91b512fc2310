// The password of a command, read where qorauth reads it: the terminal with echo off, or one
// line of standard input with --password-stdin; only for the commands that take one. The same
// for a request run in-process and one sent to the agent service.
//
// Threads: the main thread only (password_input.h).
#pragma once

#include <string>

#include "host/command_line.h"
#include "host/password_input.h"

// 0, with *password read (left empty for a command that takes none); -1 with *error.
int readCommandPassword(const Options& options, SecretText* password, std::string* error);
