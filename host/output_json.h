// Output for programs: one JSON object {"result": CODE, "message": TEXT, "answer": {...}} on
// standard output, for failures too. Keys inside "answer": token, sid, name (and type), principals,
// realms, id; a name is {"name", "domain", "realmId"} with null for an absent part. Passwords are
// never part of a reply, so they cannot appear here.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "host/command_line.h"
#include "host/reply_view.h"

nlohmann::json replyJson(const Options& options, const ReplyView& reply);
void printJson(const Options& options, const ReplyView& reply, std::ostream& out);
