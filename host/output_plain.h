// Output for people: short aligned lines, one principal or realm per block, blocks apart by an
// empty line. Printed only for a request that succeeded; failures go to standard error.
#pragma once

#include <ostream>

#include "host/command_line.h"
#include "host/reply_view.h"

void printPlain(const Options& options, const ReplyView& reply, std::ostream& out);
