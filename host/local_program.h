// qorauth's in-process part is a program of its own, qorauth-local (host/local_main.cpp): the
// engine, its plug-ins and the shared framework they need are loaded only by it, so that
// qorauth as the agent service's client is one static program that loads nothing at all. A
// request that qorauth runs in its own process (--local, a configuration file named, plug-ins,
// root without a service) replaces qorauth with qorauth-local, given the same words and the
// same environment (a preloaded library of the caller's among it), so that what it prints and
// its exit status are the in-process run's own.
//
// Threads: the main thread, before any other is started.
#pragma once

#include <string>

// Where qorauth-local is: beside the running qorauth in a build, in the plug-in folder once
// installed (never found through PATH or the current folder). Empty when the running
// program's folder cannot be told.
std::string localProgramPath();

// Replaces this process with qorauth-local, handing it `argv` (argv[0] as given). Returns only
// when it cannot be started, with the reason in *problem.
void runLocalProgram(char** argv, std::string* problem);
