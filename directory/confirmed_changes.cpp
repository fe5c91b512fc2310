/*
 * Hands each change to settled as two callbacks, one that sends it and one that reads the entry
 * back. settled calls the second only after a lost answer, and sends at most twice. The callbacks
 * hold the arguments by reference, which works because settled runs them before it returns and
 * stores neither.
 */
#include "directory/confirmed_changes.h"

namespace {

bool answerLost(const DirectoryResult& r) {
  return r.status == DirectoryStatus::kAnswerLost || r.status == DirectoryStatus::kAnswerLate;
}

// Keeps the lost status, so callers still see that the outcome is open, and adds to the text what
// was learnt since.
DirectoryResult stillLost(const DirectoryResult& lost, const std::string& more) {
  return DirectoryResult::failure(lost.status, lost.text + "; " + more);
}

}  // namespace

DirectoryResult ConfirmedChanges::settled(const std::function<DirectoryResult()>& send,
                                          const std::function<ReadBack()>& readBack) {
  const DirectoryResult first = send();
  if (!answerLost(first)) return first;
  const ReadBack looked = readBack();
  if (looked.seen == ChangeSeen::kMade) return DirectoryResult::success();
  if (looked.seen == ChangeSeen::kUndecided) {
    return stillLost(first, "reading the entry back could not tell whether it was made (" +
                                looked.text + ")");
  }
  if (first.status == DirectoryStatus::kAnswerLate) {
    return stillLost(first, "it was not made when read back, but the server may still make it");
  }
  // Only a dropped connection with the change seen as not made gets here; an undecided or late one
  // has returned above.
  const DirectoryResult again = send();
  if (!answerLost(again)) return again;
  // After the second loss, "not made" and "undecided" end alike: there is no third send.
  if (readBack().seen == ChangeSeen::kMade) return DirectoryResult::success();
  return stillLost(again, "it was sent again after reading back that it was not made");
}

DirectoryResult ConfirmedChanges::add(const std::string& dn,
                                      const std::vector<DirectoryModification>& attributes) {
  return settled([&] { return connection_.add(dn, attributes); },
                 [&] { return readBackAdd(connection_, dn, attributes); });
}

DirectoryResult ConfirmedChanges::modify(const std::string& dn,
                                         const std::vector<DirectoryModification>& changes) {
  return settled([&] { return connection_.modify(dn, changes); },
                 [&] { return readBackModify(connection_, dn, changes); });
}

DirectoryResult ConfirmedChanges::rename(const std::string& dn, const std::string& newRdn) {
  return settled([&] { return connection_.rename(dn, newRdn); },
                 [&] { return readBackRename(connection_, dn, newRdn); });
}

DirectoryResult ConfirmedChanges::remove(const std::string& dn) {
  return settled([&] { return connection_.remove(dn); },
                 [&] { return readBackRemove(connection_, dn); });
}

DirectoryResult ConfirmedChanges::changePassword(const std::string& dn,
                                                 const std::string& password) {
  // The fixed kUndecided makes settled return after one send, so a password change is never
  // repeated and no search is spent on it.
  return settled([&] { return connection_.changePassword(dn, password); }, [] {
    return ReadBack{ChangeSeen::kUndecided,
                    "a password cannot be read back: the server keeps only a hash of it"};
  });
}
