// User and group queries of the system back end against the fixture accounts: attribute
// selection, filters, memberships and SIDs; failures of the user manager through a fake one.

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/principal_batches.h"
#include "framework/security/sid.h"
#include "system/principal_attributes.h"
#include "tests/system/system_test_support.h"

using system_test::FakeUserManager;
using system_test::name;

namespace {

// Runs user and group queries against a back end that reads the fixture accounts, or against one
// built around a fake manager whose lists and return codes the test sets. Answers land in a
// principal set, which the helpers below reduce to plain sets and maps of strings for comparison.
// The last test instead installs a sink, so records leave in batches while the manager is still
// walking its users and the set stays empty.
class PrincipalQueries : public system_test::SystemBackendTest {};

std::set<std::string> namesOf(const QORPrincipalSet& set) {
  std::set<std::string> out;
  for (const auto& p : set) out.insert(p->name.name.get());
  return out;
}

// Also checks the realm and the empty domain of each name, so a membership comparison made through
// this overload covers them without saying so.
std::set<std::string> namesOf(const QORAuthNameSet& set) {
  std::set<std::string> out;
  for (const QORAuthName& n : set) {
    EXPECT_EQ(n.realmId, QORRealm::systemRealmID) << n.name.get();
    EXPECT_EQ(n.domain.get(), "") << n.name.get();
    out.insert(n.name.get());
  }
  return out;
}

// Attribute name -> its single value.
std::map<std::string, std::string> attributesOf(const QORSecurityPrincipal& p) {
  std::map<std::string, std::string> out;
  for (const auto& a : p.attributes) {
    EXPECT_EQ(a->get().size(), 1u) << a->getName();
    // The size check above does not stop the function, so the index needs its own guard; a
    // property without values is recorded as an empty string.
    out[a->getName()] = a->get().empty() ? "" : a->get()[0];
  }
  return out;
}

// Compares names exactly, letter case included, and gives null when none matches. The returned
// pointer shares ownership, so the record can be kept after the set is gone.
boost::shared_ptr<QORSecurityPrincipal> find(const QORPrincipalSet& set, const std::string& n) {
  for (const auto& p : set) {
    if (p->name.name.get() == n) return p;
  }
  return nullptr;
}

// Kind 1 is a user and kind 2 a group: (1, 1000) is the SID with authority 22 and sub-authorities
// 1 and 1000, which jdoe carries. The binary form is used because objectSid holds bytes, not text.
std::string sidBytes(uint32_t kind, uint32_t id) { return QORSID(22, {kind, id}).toBinary(); }

// Takes the expected names from the fixture file itself, so a listing test keeps holding when an
// account is added there.
std::set<std::string> fixtureNames(const std::string& file) {
  std::set<std::string> out;
  for (const auto& a : system_test::fixtureAccounts(file)) out.insert(a.name);
  return out;
}

TEST_F(PrincipalQueries, ByNameWithoutAttributeListGivesNameAndMembershipsOnly) {
  QORAuthMSystemLocal backend = realBackend();
  QORPrincipalSet out;
  // A null attribute list asks for no attributes, while the empty list of the next test asks for
  // all of them. The domain passed here neither hinders the match nor comes back in the answer.
  ASSERT_EQ(backend.getUser(&out, nullptr, name("jdoe", "ignored")), 0) << getErrorMessage();
  ASSERT_EQ(out.size(), 1u);
  const auto& jdoe = *out.begin();
  EXPECT_EQ(jdoe->name.name.get(), "jdoe");
  // Accepts both an absent domain and one that is present but empty.
  EXPECT_FALSE(jdoe->name.domain.isPresent() && !jdoe->name.domain.get().empty());
  EXPECT_EQ(jdoe->name.realmId, QORRealm::systemRealmID);
  EXPECT_EQ(namesOf(jdoe->memberOf), (std::set<std::string>{"staff", "wheel", "audio"}));
  EXPECT_TRUE(jdoe->memberGroups.empty());
  EXPECT_TRUE(jdoe->memberUsers.empty());
  EXPECT_TRUE(jdoe->attributes.empty());
}

TEST_F(PrincipalQueries, EmptyAttributeListFillsEveryAttribute) {
  QORAuthMSystemLocal backend = realBackend();
  const QORAttributeList all;
  QORPrincipalSet users;
  // An empty name lists all users instead of looking one up.
  ASSERT_EQ(backend.getUser(&users, &all, name("")), 0);
  EXPECT_EQ(namesOf(users), fixtureNames("passwd"));
  EXPECT_EQ(attributesOf(*find(users, "jdoe")),
            (std::map<std::string, std::string>{{"objectSid", sidBytes(1, 1000)},
                                                {"cn", "jdoe"},
                                                {"name", "jdoe"},
                                                {"description", "John Doe"},
                                                {"objectClass", "user"}}));
  // An empty GECOS gives no description.
  EXPECT_EQ(attributesOf(*find(users, "bob")).count("description"), 0u);
  // The table that the host checks selections against names exactly what a user carries.
  std::set<std::string> carried;
  for (const auto& a : attributesOf(*find(users, "jdoe"))) carried.insert(a.first);
  // Compared as sets, so the order of the table is free, but an attribute added to the table or to
  // the records alone fails here.
  EXPECT_EQ(carried, std::set<std::string>(std::begin(qor_system_attributes::kAll),
                                           std::end(qor_system_attributes::kAll)));

  QORPrincipalSet groups;
  ASSERT_EQ(backend.getGroup(&groups, &all, name("admins")), 0);
  ASSERT_EQ(groups.size(), 1u);
  // The whole map is compared, so a description turning up on a group would fail too.
  EXPECT_EQ(attributesOf(**groups.begin()),
            (std::map<std::string, std::string>{{"objectSid", sidBytes(2, 1100)},
                                                {"cn", "admins"},
                                                {"name", "admins"},
                                                {"objectClass", "group"}}));
}

// A query's records share their room: whatever part of them a caller keeps must stay whole
// after the rest has gone (the sanitizer build sees a record read after its room was freed).
TEST_F(PrincipalQueries, KeptRecordsOutliveTheirSetAndTheirPrincipal) {
  const QORAttributeList all;
  boost::shared_ptr<QORSecurityPrincipal> jdoe;
  boost::shared_ptr<QORNamedOpStrListProperty> bobsCn;
  {
    // This scope destroys the back end and the set, leaving just the two pointers taken out of it:
    // a whole principal, and a single property of another one.
    QORAuthMSystemLocal backend = realBackend();
    QORPrincipalSet users;
    ASSERT_EQ(backend.getUser(&users, &all, name("")), 0);
    jdoe = find(users, "jdoe");
    ASSERT_TRUE(jdoe);
    auto bob = find(users, "bob");
    ASSERT_TRUE(bob);
    // Relies on cn coming first among bob's attributes, which is checked after the scope.
    bobsCn = *bob->attributes.begin();
  }
  EXPECT_EQ(bobsCn->getName(), "cn");
  EXPECT_EQ(bobsCn->get(), QORNamedOpStrListProperty::Values{"bob"});
  // Writes as well as reads: going from one value to two makes the property store new contents
  // after its set and principal have gone.
  bobsCn->set({"changed", "twice"});
  EXPECT_EQ(bobsCn->get().size(), 2u);
  EXPECT_EQ(attributesOf(*jdoe).at("description"), "John Doe");
  // Drops the last principal kept from the query, so the read below depends on the property alone.
  jdoe.reset();
  EXPECT_EQ(bobsCn->get()[1], "twice");
}

TEST_F(PrincipalQueries, NamedAttributesAreSelectedInAnyLetterCase) {
  QORAuthMSystemLocal backend = realBackend();
  struct Case {
    QORAttributeList requested;
    std::set<std::string> got;
  };
  // The answer uses the back end's own spelling whatever the request's: OBJECTCLASS comes back as
  // objectClass. A name it does not know, such as mail, is passed over without failing the query,
  // and a list of unknown names alone gives a principal without attributes.
  for (const Case& c : std::vector<Case>{
           {{"OBJECTCLASS"}, {"objectClass"}},
           {{"objectsid", "CN"}, {"objectSid", "cn"}},
           {{"Description", "mail"}, {"description"}},
           {{"nothing-known"}, {}},
       }) {
    QORPrincipalSet out;
    ASSERT_EQ(backend.getUser(&out, &c.requested, name("jdoe")), 0);
    ASSERT_EQ(out.size(), 1u);
    std::set<std::string> got;
    for (const auto& a : attributesOf(**out.begin())) got.insert(a.first);
    EXPECT_EQ(got, c.got) << c.requested[0];
  }
}

TEST_F(PrincipalQueries, NameFilterMatchesTheNameIgnoringCase) {
  QORAuthMSystemLocal backend = realBackend();
  for (const char* attribute : {"name", "displayname"}) {
    QORPrincipalSet users, groups;
    // The pattern is in lower case and the account is Administrator, so a comparison that minds
    // case would find no user here.
    ASSERT_EQ(backend.getUser(&users, attribute, "adm*", QORGUID(), nullptr), 0);
    ASSERT_EQ(backend.getGroup(&groups, attribute, "adm*", QORGUID(), nullptr), 0);
    EXPECT_EQ(namesOf(users), std::set<std::string>{"Administrator"}) << attribute;
    EXPECT_EQ(namesOf(groups), std::set<std::string>{"admins"}) << attribute;
  }
}

TEST_F(PrincipalQueries, UnknownFilterAttributeGivesNothingAndSuccess) {
  QORAuthMSystemLocal backend = realBackend();
  // What the host lets through as a filter does filter.
  for (const char* attribute : qor_system_attributes::kFilters) {
    QORPrincipalSet users;
    // A lone star keeps each user, so a known filter leaves the listing whole while an unknown
    // one, below, empties it. That difference is what tells the two apart, since both return 0.
    EXPECT_EQ(backend.getUser(&users, attribute, "*", QORGUID(), nullptr), 0);
    EXPECT_EQ(namesOf(users), fixtureNames("passwd")) << attribute;
  }
  // Filter attributes are matched with their letter case, unlike requested ones: Name and
  // DESCRIPTION are unknown here. Nor is it enough that users carry an attribute, as cn shows.
  for (const char* attribute : {"mail", "Name", "DESCRIPTION", "cn"}) {
    QORPrincipalSet users, groups;
    EXPECT_EQ(backend.getUser(&users, attribute, "*", QORGUID(), nullptr), 0);
    EXPECT_EQ(backend.getGroup(&groups, attribute, "*", QORGUID(), nullptr), 0);
    EXPECT_TRUE(users.empty()) << attribute;
    EXPECT_TRUE(groups.empty()) << attribute;
  }
}

TEST_F(PrincipalQueries, DescriptionFilterKeepsMatchingUsersAndEveryGroup) {
  QORAuthMSystemLocal backend = realBackend();
  QORPrincipalSet users, groups;
  ASSERT_EQ(backend.getUser(&users, "description", "*backup*", QORGUID(), nullptr), 0);
  // The word is not in carol's name, so she can be found by her description alone.
  EXPECT_EQ(namesOf(users), (std::set<std::string>{"svc-backup", "carol"}));
  // Groups carry no description to compare, so this filter passes them all instead of dropping
  // them.
  ASSERT_EQ(backend.getGroup(&groups, "description", "*backup*", QORGUID(), nullptr), 0);
  EXPECT_EQ(namesOf(groups), fixtureNames("group"));
}

TEST_F(PrincipalQueries, GroupMembershipsFollowMemberGroups) {
  QORAuthMSystemLocal backend = realBackend();
  QORPrincipalSet groups;
  // An empty attribute with an empty pattern means no filter, so this lists all groups.
  ASSERT_EQ(backend.getGroup(&groups, "", "", QORGUID(), nullptr), 0);
  // This is the reverse of memberGroups: operators names admins as a member, so admins reports
  // operators.
  EXPECT_EQ(namesOf(find(groups, "admins")->memberOf), std::set<std::string>{"operators"});
  const auto operators = find(groups, "operators");
  EXPECT_EQ(namesOf(operators->memberGroups), std::set<std::string>{"admins"});
  EXPECT_EQ(namesOf(operators->memberUsers), std::set<std::string>{"bob"});
  EXPECT_TRUE(operators->memberOf.empty());
  const auto selfref = find(groups, "selfref");
  // A group that names itself keeps the entry in memberGroups, but the entry does not make it a
  // member of itself in memberOf.
  EXPECT_EQ(namesOf(selfref->memberGroups), std::set<std::string>{"selfref"});
  EXPECT_EQ(namesOf(selfref->memberUsers), std::set<std::string>{"carol"});
  EXPECT_TRUE(selfref->memberOf.empty());
  // alice is a user, so a member user of backup even though a group of that name exists.
  EXPECT_EQ(namesOf(find(groups, "backup")->memberUsers),
            (std::set<std::string>{"svc-backup", "alice"}));

  // By name, memberOf still comes from all groups.
  QORPrincipalSet admins;
  ASSERT_EQ(backend.getGroup(&admins, nullptr, name("admins")), 0);
  EXPECT_EQ(namesOf((*admins.begin())->memberOf), std::set<std::string>{"operators"});
}

TEST_F(PrincipalQueries, PrivateGroupCarriesTheGroupsSidNotTheUsers) {
  QORAuthMSystemLocal backend = realBackend();
  const QORAttributeList sidOnly = {"objectSid"};
  QORPrincipalSet group, user;
  // The user alice and her group share both the name and the number 1001. Just the kind, 2 against
  // 1, keeps their SIDs apart.
  ASSERT_EQ(backend.getGroup(&group, &sidOnly, name("alice")), 0);
  ASSERT_EQ(backend.getUser(&user, &sidOnly, name("alice")), 0);
  EXPECT_EQ(attributesOf(**group.begin())["objectSid"], sidBytes(2, 1001));
  EXPECT_EQ(attributesOf(**user.begin())["objectSid"], sidBytes(1, 1001));
}

TEST_F(PrincipalQueries, RecordWithoutIdTakesItsSidByNameOrGoesWithout) {
  auto users = boost::make_shared<FakeUserManager>();
  QORUser known;
  known.name = "jdoe";  // no id: looked up by name (uid 1000 in the fixture)
  QORUser unknown;
  unknown.name = "ghost";
  users->users = {known, unknown};
  // The list of users is fake, but the id lookup by name still reaches the fixture accounts, where
  // jdoe exists and ghost does not.
  QORAuthMSystemLocal backend(*manager_, users);
  const QORAttributeList all;
  QORPrincipalSet out;
  ASSERT_EQ(backend.getUser(&out, &all, name("")), 0);
  EXPECT_EQ(attributesOf(*find(out, "jdoe"))["objectSid"], sidBytes(1, 1000));
  const auto ghost = attributesOf(*find(out, "ghost"));
  // A lookup that fails costs the record this one attribute; the principal is still returned with
  // the rest, and the query succeeds.
  EXPECT_EQ(ghost.count("objectSid"), 0u);
  EXPECT_EQ(ghost.at("cn"), "ghost");
}

TEST_F(PrincipalQueries, UserMemberOfTakesPrimaryUnlessUnsetAndSupplementary) {
  auto users = boost::make_shared<FakeUserManager>();
  QORUser noPrimary;
  noPrimary.name = "u1";
  noPrimary.groups = {QORGroupNameID("wheel", 10), QORGroupNameID("audio", 29)};
  QORUser idOnly;
  idOnly.name = "u2";
  idOnly.primaryGroup = QORGroupNameID("", 4711);  // set by id alone: an empty name is listed
  QORUser unordered;  // a manager may name a group twice and in any order
  unordered.name = "u3";
  unordered.primaryGroup = QORGroupNameID("video", 44);
  unordered.groups = {QORGroupNameID("wheel", 10), QORGroupNameID("audio", 29),
                      QORGroupNameID("video", 44), QORGroupNameID("audio", 29)};
  users->users = {noPrimary, idOnly, unordered};
  QORAuthMSystemLocal backend(*manager_, users);
  for (const char* listing : {"by name", "all"}) {
    QORPrincipalSet out;
    // Runs the same three users through both overloads, by filter and by name, because each has to
    // build memberOf the same way.
    ASSERT_EQ(std::string(listing) == "all"
                  ? backend.getUser(&out, "", "", QORRealm::systemRealmID, nullptr)
                  : backend.getUser(&out, nullptr, name("")),
              0);
    EXPECT_EQ(namesOf(find(out, "u1")->memberOf), (std::set<std::string>{"wheel", "audio"}));
    // The id 4711 marks u2's primary group as set, so its empty name is listed. The primary group
    // of u1 was left untouched and adds no entry.
    EXPECT_EQ(namesOf(find(out, "u2")->memberOf), std::set<std::string>{""});
    // The set in its own order, each name once, as inserting them one by one would leave it.
    QORAuthNameSet expected;
    for (const char* group : {"wheel", "audio", "video"}) {
      QORAuthName n(group, "");
      n.realmId = QORRealm::systemRealmID;
      expected.insert(n);
    }
    const QORAuthNameSet& memberOf = find(out, "u3")->memberOf;
    // Passing both ends of both ranges compares the lengths as well, so audio listed twice would
    // fail even if the first three names agreed.
    EXPECT_TRUE(std::equal(memberOf.begin(), memberOf.end(), expected.begin(), expected.end()))
        << listing;
    // A lookup depends on the set's internal order, so it could miss an element that iteration
    // still shows.
    EXPECT_EQ(1u, memberOf.count(*expected.begin())) << listing;
  }
}

TEST_F(PrincipalQueries, OutSetIsAddedToAndTheFirstOfANameStays) {
  auto users = boost::make_shared<FakeUserManager>();
  QORUser first, second;
  first.name = second.name = "dup";
  first.description = "first";
  second.description = "second";
  users->users = {first, second};
  QORAuthMSystemLocal backend(*manager_, users);
  const QORAttributeList all;

  QORPrincipalSet out;
  auto earlier = boost::make_shared<QORSecurityPrincipal>();
  earlier->name = name("zzz");
  out.insert(earlier);
  // The set holds one principal per name. The second dup is therefore not added, and zzz, which
  // was there before the call, stays.
  ASSERT_EQ(backend.getUser(&out, &all, name("dup")), 0);
  EXPECT_EQ(namesOf(out), (std::set<std::string>{"dup", "zzz"}));
  EXPECT_EQ(attributesOf(*find(out, "dup"))["description"], "first");

  // Now the manager offers only the second record, yet the one stored by the previous call wins:
  // the set still has two entries and the description is still "first".
  users->users = {second};
  ASSERT_EQ(backend.getUser(&out, &all, name("dup")), 0);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(attributesOf(*find(out, "dup"))["description"], "first");
}

TEST_F(PrincipalQueries, GroupMemberOfFromAFakeListMatchesEveryNamingGroup) {
  auto users = boost::make_shared<FakeUserManager>();
  QORGroup a, b, c;
  a.name = "a";
  a.id = 1;
  b.name = "b";
  b.id = 2;
  b.memberGroups = {"a", "b"};
  c.name = "c";
  c.id = 3;
  // The name missing belongs to no group in the list and must simply match nothing.
  c.memberGroups = {"a", "missing"};
  users->groups = {a, b, c};
  QORAuthMSystemLocal backend(*manager_, users);
  QORPrincipalSet out;
  ASSERT_EQ(backend.getGroup(&out, nullptr, name("a")), 0);
  // The by-name answer is the fake's whole list; all three are converted.
  EXPECT_EQ(namesOf(find(out, "a")->memberOf), (std::set<std::string>{"b", "c"}));
  // b names itself in memberGroups, and that entry is left out of its own memberOf.
  EXPECT_TRUE(find(out, "b")->memberOf.empty());
  // The manager is asked twice: with the key "a" for the query itself, then with an empty key for
  // the full list, since any group may name "a" as a member.
  EXPECT_EQ(users->groupKeys, (std::vector<std::string>{"a", ""}));
}

TEST_F(PrincipalQueries, UserManagerFailuresBecomeMinus5AndMinus7) {
  auto users = boost::make_shared<FakeUserManager>();
  QORAuthMSystemLocal backend(*manager_, users);
  auto earlier = boost::make_shared<QORSecurityPrincipal>();
  earlier->name = name("kept");

  // The back end answers -5 to the manager's code 503. Another code, 5 further down, becomes -7
  // and is quoted in the text.
  users->userCode = users->groupCode = 503;
  QORPrincipalSet out{earlier};
  EXPECT_EQ(backend.getUser(&out, nullptr, name("nobody")), -5);
  EXPECT_EQ(getErrorMessage(), "Cannot find principal nobody.");
  EXPECT_EQ(backend.getGroup(&out, nullptr, name("nobody")), -5);
  EXPECT_EQ(getErrorMessage(), "Cannot find principal nobody.");
  EXPECT_EQ(backend.getGroup(&out, "name", "*", QORGUID(), nullptr), -5);
  // A filter query has no name to report, so the text ends in an empty one.
  EXPECT_EQ(getErrorMessage(), "Cannot find principal .");

  users->userCode = users->groupCode = 5;
  EXPECT_EQ(backend.getUser(&out, "name", "*", QORGUID(), nullptr), -7);
  EXPECT_EQ(getErrorMessage(), "Cannot get principal(s). The error was 5.");
  EXPECT_EQ(backend.getGroup(&out, nullptr, name("x")), -7);
  EXPECT_EQ(getErrorMessage(), "Cannot get principal(s). The error was 5.");
  // All the calls above were given the same set, so this shows that none of the failures cleared
  // it or added to it.
  EXPECT_EQ(namesOf(out), std::set<std::string>{"kept"});
}

TEST_F(PrincipalQueries, UnknownOrMalformedNamesAreNotFound) {
  QORAuthMSystemLocal backend = realBackend();
  QORPrincipalSet out;
  EXPECT_EQ(backend.getUser(&out, nullptr, name("nobody")), -5);
  EXPECT_EQ(getErrorMessage(), "Cannot find principal nobody.");
  // The explicit length 8 keeps the NUL and the x after it. Cut at the NUL, the name would be
  // admins, which exists, and the query would succeed.
  EXPECT_EQ(backend.getGroup(&out, nullptr, name(std::string("admins\0x", 8))), -5);
  EXPECT_EQ(backend.getUser(&out, nullptr, name(std::string(5000, 'n'))), -5);
  EXPECT_TRUE(out.empty());
}

}  // namespace

namespace {

// A user manager that hands its users on one at a time, as NSS gives them, and counts them.
class VisitingUserManager : public FakeUserManager {
 public:
  // A non-zero answer from the visitor ends the walk at once and becomes the result, which is how
  // a refusal further down reaches the caller.
  int visitUsers(const std::function<int(QORUser&)>& visit) override {
    // Copies each user because the visitor gets a mutable reference, and the list must be intact
    // for the next walk.
    for (QORUser user : users) {
      // Counted before the visit, so a sink called from inside it sees the current user included.
      ++visited;
      if (const int rc = visit(user)) return rc;
    }
    return 0;
  }
  size_t visited = 0;
};

// Notes how many users the manager had handed on when the first batch came, and refuses the
// batch numbered `refuseAt` (from 1).
class CountingSink : public QORPrincipalSink {
 public:
  // Keeps a reference to read the live count during the walk, so the manager must outlive the
  // sink.
  explicit CountingSink(const VisitingUserManager& users) : users_(users) {}
  int take(const QORMessage& batch) override {
    if (batches++ == 0) visitedAtFirstBatch = users_.visited;
    principals += batch.root().childCount();
    // The counter has already moved on, so the first batch compares as 1. The default refuseAt of
    // 0 matches no batch and refuses nothing.
    return batches == refuseAt ? qor_result::kFailed : qor_result::kOk;
  }
  const VisitingUserManager& users_;
  int batches = 0;
  int refuseAt = 0;
  size_t principals = 0;
  size_t visitedAtFirstBatch = 0;
};

TEST_F(PrincipalQueries, AUserListingHandsEachUserOnBeforeTheManagerReadsTheNext) {
  // Three full batches and five more users: with a batch size of 100 that would be 305. The five
  // extra must arrive as well.
  constexpr size_t kCount = 3 * QORPrincipalListing::kBatchSize + 5;
  auto users = boost::make_shared<VisitingUserManager>();
  for (size_t i = 0; i < kCount; ++i) {
    QORUser user;
    user.name = "user" + std::to_string(i);
    user.id = static_cast<int64_t>(1000 + i);
    users->users.push_back(user);
  }
  QORAuthMSystemLocal backend(*manager_, users);
  const QORAttributeList all;

  CountingSink sink(*users);
  QORPrincipalSinkScope scope(&sink);
  QORPrincipalSet out;
  QORPrincipalListing listing(&out, qor_tag::kUserAnswer);
  // finish takes the query's return code and gives the final one. The counts are read after it,
  // when the sink has received all the records.
  ASSERT_EQ(0, listing.finish(backend.getUser(&out, "", "", QORRealm::systemRealmID, &all)));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(kCount, sink.principals);
  // Exactly one batch of users had been read when the first batch came. Had the back end collected
  // the listing first, this would be kCount.
  EXPECT_EQ(QORPrincipalListing::kBatchSize, sink.visitedAtFirstBatch);

  // A sink that refuses stops the walk there, with its code.
  users->visited = 0;
  CountingSink refusing(*users);
  refusing.refuseAt = 1;
  // Opened while the outer scope is still alive; the records of the second listing go to this
  // sink.
  QORPrincipalSinkScope inner(&refusing);
  QORPrincipalSet more;
  QORPrincipalListing stopped(&more, qor_tag::kUserAnswer);
  EXPECT_EQ(qor_result::kFailed,
            stopped.finish(backend.getUser(&more, "", "", QORRealm::systemRealmID, &all)));
  // The refusal of the first batch stopped the manager before it read one more user.
  EXPECT_EQ(QORPrincipalListing::kBatchSize, users->visited);
}

}  // namespace
