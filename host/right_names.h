// The rights of the configuration's grants, in words, as an error line names the one that
// refused a request. A file of its own, so that qorauth as the service's client, which prints
// such lines, needs none of the client context's account and configuration code.
//
// Threads: a plain function.
#pragma once

#include <string>

// What a right number is for, in words ("query principals"); empty for an unknown number.
std::string rightDescription(int right);
