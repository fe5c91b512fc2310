// POSIX ids for new principals: the next id above the highest in use, within the realm's range,
// and the names and steps of the directory's id counter.
//
// Where the directory lets the service login keep one, ids come from a counter entry
// (posix_id_counter.cpp): one modify that the server makes whole or not at all takes an id, so
// no two clients ever get the same. Elsewhere the next id above those in use is only a
// candidate, since two processes that read the same highest id pick the same one. Either way
// the check after the write stays (principal_add.cpp): an add that the server refuses for the
// id (a unique constraint, e.g. slapd's unique overlay) is retried with the next candidate, and
// an add that the server took although another entry got the same id first is undone and
// retried. Pure, but for pauseAfterLostRace; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/directory_url.h"

// Ids a realm hands out unless its URL names a range (x-uid-range, x-gid-range): from 10000,
// clear of the local accounts of the hosts that use the directory, up to 2^31-1.
PosixIdRange defaultPosixIdRange();

// The next id after the highest of `inUse` inside `range` and after `tried` (the last candidate
// the server refused; 0 for none); nothing when the range is used up. Values that are not
// decimal ids are left out.
std::optional<uint32_t> nextPosixId(const std::vector<std::string>& inUse,
                                    const PosixIdRange& range, uint32_t tried);

// Whether entry A was surely made before entry B, which holds the same id: by entryCSN (the
// server's change sequence, ordered as text), else by createTimestamp. When neither tells
// (equal, or not given), neither is earlier and both give the id up: a later add always sees
// the earlier entry, so the one that keeps an id is the first, and at most one keeps it.
bool earlierEntry(const std::string& csnA, const std::string& createdA, const std::string& csnB,
                  const std::string& createdB);

// The cn of the counter of `attribute` (uidNumber, gidNumber) ids in `range`:
// "next-uidNumber-10000-2147483647". One counter per kind and range, so that realms of one
// directory with ranges of their own each count in theirs.
std::string idCounterName(const std::string& attribute, const PosixIdRange& range);

// The value a counter holds, when it is one id (up to 2^31, one past the last id: a range used
// up); nothing otherwise.
std::optional<uint32_t> counterValue(const std::vector<std::string>& values);

// A short random pause after a lost race, so that two processes do not meet again in step.
void pauseAfterLostRace();
