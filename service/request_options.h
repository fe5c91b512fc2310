// The options of a routed request's words (service/api_routes.h). The lookups a service answers
// most (sid, authenticate, name, token), in the one form their routes give them (the command,
// --option=VALUE words, "--", the positional), are read straight into Options by the same
// checks the command line applies; building and starting over the command line's parser cost
// more than reading them. Words that are not in that form, or that fail any check, go to the
// command line's parser (parseRequestWords), so every refusal is its own, word for word, and a
// request the direct reader takes is one the parser would take into the same options.
//
// Threads: plain functions.
#pragma once

#include <string>
#include <vector>

#include "host/command_line.h"

// True and *out when the words are a lookup in its routed form and every value checks; false
// (*out untouched) otherwise.
bool readLookupWords(const std::vector<std::string>& words, Options* out);

// As parseRequestWords: 0 and *out, or -1 with *usageText.
int requestOptions(const std::vector<std::string>& words, Options* out, std::string* usageText);
