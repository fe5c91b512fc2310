// Reading a change back: whether the entry it names now stands as the change meant it to.
//
// Used when the answer to a change was lost (confirmed_changes.h). The server itself compares
// the values, by each attribute's matching rules: a search of the entry with a filter that holds
// exactly when the change is made, and, when that finds nothing, with the negated filter, so
// that a value the server cannot compare (an attribute without an equality rule) leaves the
// question open instead of answering it wrongly. Passwords are kept as hashes and cannot be read
// back. Not safe for concurrent use (it drives a connection).
#pragma once

#include <string>
#include <vector>

#include "directory/directory_connection.h"

enum class ChangeSeen {
  kMade,       // the entry stands as the change meant it to
  kNotMade,    // it surely does not: the change was not made (or was undone since)
  kUndecided,  // the directory could not be read, or cannot tell
};

struct ReadBack {
  ChangeSeen seen = ChangeSeen::kUndecided;
  std::string text;  // why it stays undecided
};

// add: the entry exists and holds every value sent (password values aside: an add is made
// whole or not at all, so the rest shows it). An entry of that DN without them is not ours.
ReadBack readBackAdd(DirectoryConnection& connection, const std::string& dn,
                     const std::vector<DirectoryModification>& attributes);
// modify: the entry holds what the parts, in order, leave: values added there, values deleted
// gone, a replaced attribute exactly its new values. Undecided for a change of a password.
ReadBack readBackModify(DirectoryConnection& connection, const std::string& dn,
                        const std::vector<DirectoryModification>& changes);
// rename: the entry is at its new DN and not at the old one.
ReadBack readBackRename(DirectoryConnection& connection, const std::string& dn,
                        const std::string& newRdn);
// remove: the entry is gone.
ReadBack readBackRemove(DirectoryConnection& connection, const std::string& dn);
