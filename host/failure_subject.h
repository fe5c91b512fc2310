// What a failed request was about, for error texts: the engine's "User/group is not found"
// does not say which, while "Cannot find principal nosuch." does. The host adds the argument
// where the engine's text does not carry it already.
#pragma once

#include <string>

#include "host/command_line.h"

// The argument the command is about (its name, SID or realm id); empty for commands about
// several or none.
std::string requestSubject(const Options& options);

// `text`, with the subject of the request added when the result says something was not found
// and the text does not name it yet.
std::string withSubject(const Options& options, int result, const std::string& text);
