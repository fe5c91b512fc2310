// `qorauth plugins`: which back-end plug-ins are installed beside the engine and whether they
// loaded, as plain lines or as the JSON reply object.
#pragma once


#include "host/command_line.h"
#include "host/output_buffer.h"

// Starts the engine with its plug-ins, prints their state and stops it. The exit status: 0.
int listPlugins(const Options& options, OutputBuffer& out);
