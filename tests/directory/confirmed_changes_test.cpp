// Changes whose answer was lost, settled by reading the entry back (confirmed_changes.h), over a
// directory in memory that loses answers on request: made or not, the connection dropped or the
// answer late, the directory readable afterwards or not. What each case must answer, and how
// often the change reached the directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "directory/confirmed_changes.h"
#include "tests/directory/fake_directory.h"

namespace {

using fake_directory::entry;
using fake_directory::LostAnswer;
using ::testing::HasSubstr;
using Op = DirectoryModification::Operation;

const char kUser[] = "uid=u1,ou=people,dc=x";
const char kNew[] = "uid=new,ou=people,dc=x";

class ConfirmedChangesTest : public ::testing::Test {
 protected:
  // Rebuilds directory, connection and ConfirmedChanges from nothing. The table test calls it
  // again for each row, so it must not rely on being run once. The connection comes before
  // changes_, which is built on it.
  void SetUp() override {
    state_ = std::make_shared<fake_directory::State>();
    state_->entries = {entry("dc=x", {}), entry("ou=people,dc=x", {}),
                       entry(kUser, {{"objectClass", {"posixAccount"}},
                                     {"uid", {"u1"}},
                                     {"mail", {"a@x", "b@x"}},
                                     {"description", {"old"}}})};
    connection_ = std::make_unique<fake_directory::FakeConnection>(state_);
    changes_ = std::make_unique<ConfirmedChanges>(*connection_);
  }
  // Compares DNs without regard to case and gives null when there is no such entry. The pointer
  // leads into state_->entries, so it must not be kept across a change to that list.
  const DirectoryEntry* find(const std::string& dn) const {
    for (const DirectoryEntry& e : state_->entries) {
      if (fake_directory::lower(e.dn) == fake_directory::lower(dn)) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<fake_directory::State> state_;
  std::unique_ptr<fake_directory::FakeConnection> connection_;
  std::unique_ptr<ConfirmedChanges> changes_;
};

using Change = std::function<DirectoryResult(ConfirmedChanges&)>;

// The password is part of the entry on purpose: the table test checks that the value "secret"
// never turns up in a result's text.
DirectoryResult addNew(ConfirmedChanges& c) {
  return c.add(kNew, {{Op::kAdd, "objectClass", {"posixAccount"}},
                      {Op::kAdd, "uid", {"new"}},
                      {Op::kAdd, "userPassword", {"secret"}}});
}
DirectoryResult removeUser(ConfirmedChanges& c) { return c.remove(kUser); }
// Turns the values a@x, b@x into b@x, c@x. Reading back can tell the two states apart, because one
// value has to be gone and another has to be there.
DirectoryResult swapMail(ConfirmedChanges& c) {
  return c.modify(kUser, {{Op::kDelete, "mail", {"a@x"}}, {Op::kAdd, "mail", {"c@x"}}});
}
// The entry holds two values: one of them standing is not the replace made.
DirectoryResult replaceMail(ConfirmedChanges& c) {
  return c.modify(kUser, {{Op::kReplace, "mail", {"a@x"}}});
}
// An empty value list deletes the whole attribute, so the change counts as made when no
// description is left.
DirectoryResult dropDescription(ConfirmedChanges& c) {
  return c.modify(kUser, {{Op::kDelete, "description", {}}});
}
DirectoryResult renameUser(ConfirmedChanges& c) { return c.rename(kUser, "uid=u2"); }
// A password is sent in two ways, by changePassword and as a replace of userPassword. Neither can
// be confirmed by reading the entry, so both must end as kAnswerLost, even though the change was
// made.
DirectoryResult setPassword(ConfirmedChanges& c) { return c.changePassword(kUser, "pw"); }
DirectoryResult replacePassword(ConfirmedChanges& c) {
  return c.modify(kUser, {{Op::kReplace, "userPassword", {"pw"}}});
}

// The flags say, in order, whether the change is made, whether the answer is late instead of the
// connection dropped, and whether the directory is unreachable afterwards.
const LostAnswer kMadeDropped{true, false, false};
const LostAnswer kLostDropped{false, false, false};
const LostAnswer kMadeLate{true, true, false};
const LostAnswer kLostLate{false, true, false};
const LostAnswer kMadeThenDown{true, false, true};

// A dropped connection with the change absent allows one repeat, hence two sends. A late answer
// with the change absent allows none, because the server may still make the first one. If the
// repeat is lost as well, the result is kAnswerLost and no third try follows.
TEST_F(ConfirmedChangesTest, ALostAnswerIsSettledByReadingBackNeverByABlindRepeat) {
  const struct {
    const char* what;
    Change change;
    std::vector<LostAnswer> lost;
    DirectoryStatus answer;
    size_t sent;         // times the change reached the directory
    const char* says;    // in the text of an answer that is not kOk
  } cases[] = {
      {"add made", addNew, {kMadeDropped}, DirectoryStatus::kOk, 1, nullptr},
      {"add not made is sent again", addNew, {kLostDropped}, DirectoryStatus::kOk, 2, nullptr},
      {"add made, answer late", addNew, {kMadeLate}, DirectoryStatus::kOk, 1, nullptr},
      {"add not made, answer late", addNew, {kLostLate}, DirectoryStatus::kAnswerLate, 1,
       "the server may still make it"},
      {"add made, directory down", addNew, {kMadeThenDown}, DirectoryStatus::kAnswerLost, 1,
       "could not tell"},
      {"add lost twice", addNew, {kLostDropped, kLostDropped}, DirectoryStatus::kAnswerLost, 2,
       "sent again"},
      {"removal made", removeUser, {kMadeDropped}, DirectoryStatus::kOk, 1, nullptr},
      {"removal not made", removeUser, {kLostDropped}, DirectoryStatus::kOk, 2, nullptr},
      {"modify made", swapMail, {kMadeDropped}, DirectoryStatus::kOk, 1, nullptr},
      {"modify not made", swapMail, {kLostDropped}, DirectoryStatus::kOk, 2, nullptr},
      {"replace not made, one value of it there", replaceMail, {kLostDropped},
       DirectoryStatus::kOk, 2, nullptr},
      {"attribute removal made", dropDescription, {kMadeDropped}, DirectoryStatus::kOk, 1,
       nullptr},
      {"rename made", renameUser, {kMadeDropped}, DirectoryStatus::kOk, 1, nullptr},
      {"rename not made, answer late", renameUser, {kLostLate}, DirectoryStatus::kAnswerLate, 1,
       "may still make it"},
      {"password", setPassword, {kMadeDropped}, DirectoryStatus::kAnswerLost, 1,
       "cannot be read back"},
      {"password as userPassword", replacePassword, {kMadeDropped}, DirectoryStatus::kAnswerLost,
       1, "cannot be read back"},
  };
  for (const auto& c : cases) {
    // Run by hand so that each row starts with the original entries and an empty list of changes.
    // Otherwise the second add would meet the entry left by the first, and the sent counts would
    // add up across rows.
    SetUp();
    state_->lostAnswers = c.lost;
    const DirectoryResult r = c.change(*changes_);
    EXPECT_EQ(c.answer, r.status) << c.what << ": " << r.text;
    // A change whose answer is lost counts as sent even if it was not made: "add not made is sent
    // again" records the lost try and the repeat, which gives 2.
    EXPECT_EQ(c.sent, state_->changes.size()) << c.what;
    if (c.says != nullptr) {
      EXPECT_THAT(r.text, HasSubstr(c.says)) << c.what;
      // The text must also keep the connection's own error, so that the cause stays visible beside
      // the explanation.
      EXPECT_THAT(r.text, HasSubstr("fake: the answer to the")) << c.what;
    }
    // Checked for successes too, outside the condition above.
    EXPECT_THAT(r.text, ::testing::Not(HasSubstr("secret"))) << c.what;
  }
}

TEST_F(ConfirmedChangesTest, WhatWasReadBackIsWhatTheChangeLeft) {
  state_->lostAnswers = {kLostDropped};
  ASSERT_TRUE(swapMail(*changes_).ok());
  // The first try changed nothing and the repeat did the work. Exactly b@x and c@x shows that the
  // swap was applied once, with no second c@x.
  EXPECT_THAT(find(kUser)->values("mail"), ::testing::ElementsAre("b@x", "c@x"));
  // An entry of the DN that is not the one sent is no add of ours: the second try says so.
  state_->lostAnswers = {kLostDropped};
  // Placed straight into the state, under the DN that addNew uses but with another uid. Taking the
  // mere presence of the DN as proof would report kOk for an entry that somebody else made.
  state_->entries.push_back(entry(kNew, {{"uid", {"someone else"}}}));
  EXPECT_EQ(DirectoryStatus::kEntryExists, addNew(*changes_).status);
  // Refusals and successes pass through untouched.
  EXPECT_EQ(DirectoryStatus::kNoSuchObject, changes_->remove("uid=ghost,dc=x").status);
}

}  // namespace
