// ConfirmedChanges: the back end's changes, each with a definite answer even when the
// directory's own answer to it was lost.
//
// A change whose answer was lost (the connection dropped after it was sent, or no answer came
// in time) may or may not have been made, and sending it again blindly would make it twice or
// answer a refusal for a change that took effect: an add "entry exists", a delete "no such
// entry". Instead the entry is read back (change_read_back.h): a change found made answers kOk;
// one found not made after a dropped connection is sent once more (after a late answer the
// server may still make it, so it is not); anything else keeps kAnswerLost or kAnswerLate, with
// a text that says what the read-back saw. A Password Modify cannot be read back and keeps its
// lost answer. Every other answer passes through as the connection gave it.
//
// Not safe for concurrent use (see DirectoryConnection).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "directory/change_read_back.h"
#include "directory/directory_connection.h"

class ConfirmedChanges {
 public:
  explicit ConfirmedChanges(DirectoryConnection& connection) : connection_(connection) {}
  ConfirmedChanges(const ConfirmedChanges&) = delete;
  ConfirmedChanges& operator=(const ConfirmedChanges&) = delete;

  DirectoryResult add(const std::string& dn, const std::vector<DirectoryModification>& attributes);
  DirectoryResult modify(const std::string& dn, const std::vector<DirectoryModification>& changes);
  DirectoryResult rename(const std::string& dn, const std::string& newRdn);
  DirectoryResult remove(const std::string& dn);
  DirectoryResult changePassword(const std::string& dn, const std::string& password);

 private:
  DirectoryResult settled(const std::function<DirectoryResult()>& send,
                          const std::function<ReadBack()>& readBack);

  DirectoryConnection& connection_;
};
