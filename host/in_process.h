// The request run in this process, as qorauth has always run it: the client is the user who
// runs the program, the configuration is set up from its file, the engine and the plug-ins
// its realms need are started for the one request and stopped after it.
//
// They are qorauth-local's (host/local_main.cpp), the program that qorauth hands a request it
// runs itself (host/local_program.h): as the agent service's client qorauth loads neither the
// engine nor a plug-in.
//
// Threads: the main thread of a process that runs one request (it sets the process's
// configuration and the thread's client context).
#pragma once

#include <string>

#include "host/command_line.h"

// Runs the request, prints its reply and answers the exit status (host/outcome_output.h).
int runInProcess(const Options& options);

// `qorauth plugins`, printed; the exit status.
int listPluginsInProcess(const Options& options);

// The text of `qorauth --version`: the version and the plug-ins installed beside the engine.
std::string versionText();

