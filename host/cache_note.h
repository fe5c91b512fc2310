// What the agent service says of an answer that its directory cache gave while the realm's
// servers could not be reached: the JSON object's "cache" field and a line of plain output
// (host/output_json.h, host/output_plain.h), absent for every other answer.
//
// Threads: a plain record.
#pragma once

#include <cstdint>
#include <string>

// Set by the agent service when a directory realm's servers could not be reached and the answer
// came from its cache instead.
struct CacheNote {
  bool offline = false;       // the answer is the cache's, not the directory's
  bool offlineLogin = false;  // authenticate: the password was checked against the cache
  bool incomplete = false;    // a listing of what the cache holds, which may not be all
  int64_t ageSeconds = 0;     // how long ago the directory gave the answer
};

// The plain output's line of a note: "cache: ...", ending in a newline.
std::string cacheNoteLine(const CacheNote& note);
