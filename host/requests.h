// One function per command: each builds the arguments of one public operation of the request
// object and calls it. The answer is not returned here: the caller reads it from the request's
// reply message (getLastReply), which is what the answer writers wrote.
#pragma once

#include <string>

#include "front/authm_local.h"
#include "host/command_line.h"
#include "host/password_input.h"

// Runs the command of `options`. Answers the request's result, or -1 with *usageError set when
// the arguments turn out not to fit the target (the request was then not changed; exit 2).
// `password` is read only by the commands that take one.
int runRequest(QORAuthMLocal& authm, const Options& options, const SecretText& password,
               std::string* usageError);

// Whether the command changes the configuration or protected storage (the realm edits): it
// then runs under the configuration's lock from its load to its last store.
bool editsConfiguration(const Options& options);
