// Message codecs of the value types and the answer writers built on them.
#include "framework/messages/msg_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "framework/messages/message_tags.h"
#include "framework/security/realm_codec.h"

namespace {

// Set as a realm's password in the realm list test and then searched for in what was written. It
// is distinctive enough that a hit cannot come from other text.
constexpr char kPassword[] = "s3cret-Pa55word";

// Searches depth first, a node's own value before its children, and stops at the first hit. The
// match is on substrings, so text embedded in a longer value is found too. Only values are looked
// at, not type names or tags.
bool treeContains(const QORMessageNode& node, const std::string& text) {
  if (node.value().find(text) != std::string::npos) return true;
  for (const QORMessageNode* child = node.firstChild(); child; child = child->nextSibling()) {
    if (treeContains(*child, text)) return true;
  }
  return false;
}

// The tags of the children of the current element, in order.
std::vector<uint32_t> childTags(const QORMessageIterator& at) {
  // Walks the node pointers rather than moving the iterator, so a test can call this between two
  // enterChild calls without losing its place.
  std::vector<uint32_t> tags;
  for (const QORMessageNode* c = at.node().firstChild(); c; c = c->nextSibling())
    tags.push_back(c->tag());
  return tags;
}

QORSID sid(const char* text) {
  QORSID out;
  // EXPECT and not ASSERT, because a fatal assertion returns void and this function returns a
  // value. Text that does not parse marks the test failed and the test runs on.
  EXPECT_EQ(QORSID::fromString(text, &out), 0) << text;
  return out;
}

class ValueWriterTest : public ::testing::Test {
 protected:
  // Must be declared before it_, whose initializer calls createIterator on it. Members are
  // destroyed in reverse, so the iterator also goes before its message. GoogleTest builds a new
  // fixture for each test, which therefore starts with a message of its own.
  QORMessage message_;
  std::unique_ptr<QORMessageIterator> it_ = message_.createIterator();
};

TEST_F(ValueWriterTest, GuidAndSidRoundTripAndLeaveTheCursorWhereItWas) {
  const QORGUID id(0x1122, 0x3344);
  ASSERT_EQ(QORGUID::Writer::write(*it_, 7, id), 0);
  ASSERT_EQ(QORSID::Writer::write(*it_, 8, sid("S-1-22-1-1000")), 0);
  // A writer that stayed inside its element would have put 8 beneath 7, and the enterChild(8)
  // below would not find it beside 7.
  EXPECT_TRUE(it_->isRoot());

  ASSERT_EQ(it_->enterChild(7), 0);
  QORGUID readId;
  ASSERT_EQ(QORGUID::Reader::read(*it_, &readId), 0);
  EXPECT_EQ(readId, id);
  EXPECT_EQ(it_->valueText(), id.toString());
  it_->up();
  ASSERT_EQ(it_->enterChild(8), 0);
  QORSID readSid;
  ASSERT_EQ(QORSID::Reader::read(*it_, &readSid), 0);
  EXPECT_EQ(readSid.toString(), "S-1-22-1-1000");
}

// A type name and a value set on an element by hand, so that the readers meet elements their own
// writers would not produce.
struct TypedText {
  const char* type;
  const char* text;
};

TEST_F(ValueWriterTest, ReadersRefuseOtherTypesAndMalformedValues) {
  // The first text is a well-formed GUID, refused for its type alone. The second has the right
  // type but only 11 digits in its last group instead of 12.
  const TypedText notGuids[] = {
      {"string", "00000000-0000-0000-0000-000000000010"},
      {"guid", "00000000-0000-0000-0000-00000000001"},
      {"guid", ""},
      {"sid", "S-1-5-18"},
  };
  for (const TypedText& c : notGuids) {
    it_->addChild(9);
    it_->setValue(c.type, c.text);
    // Starts at a recognisable value, so a reader that clears or half fills its output before
    // failing is caught by the comparison below.
    QORGUID out(5, 5);
    EXPECT_EQ(QORGUID::Reader::read(*it_, &out), -1) << c.type << " " << c.text;
    EXPECT_EQ(out, QORGUID(5, 5));
    // Steps out of the element just added. Without this, the next case would nest inside the
    // refused one.
    it_->up();
  }
  const TypedText notSids[] = {
      {"string", "S-1-5-18"},
      {"sid", "S-1-5-x"},
      {"sid", ""},
      {"guid", "00000000-0000-0000-0000-000000000010"},
  };
  for (const TypedText& c : notSids) {
    it_->addChild(9);
    it_->setValue(c.type, c.text);
    // A valid SID other than those in the table, for the same reason as the prefilled GUID above:
    // a refused read must leave it as it was.
    QORSID out = sid("S-1-1-0");
    EXPECT_EQ(QORSID::Reader::read(*it_, &out), -1) << c.type << " " << c.text;
    EXPECT_EQ(out, sid("S-1-1-0"));
    it_->up();
  }
}

// The codec and qorWriteValue answer the same empty SID differently, -1 against 0, but neither
// leaves an element in the message. A caller that counts an empty SID as a fault has to use the
// codec.
TEST_F(ValueWriterTest, SidWriterRefusesTheEmptySid) {
  EXPECT_EQ(QORSID::Writer::write(*it_, 8, QORSID()), -1);
  EXPECT_EQ(message_.root().firstChild(), nullptr);
  // The answer of a lookup that found nothing is empty, and writing it is no failure.
  EXPECT_EQ(qorWriteValue(*it_, qor_tag::kSidAnswer, QORSID()), 0);
  EXPECT_EQ(message_.root().firstChild(), nullptr);
}

TEST_F(ValueWriterTest, NamesRoundTripWithPresenceKept) {
  struct Case {
    bool hasName, hasDomain;
    const char* name;
    const char* domain;
  };
  // The fourth and last cases hold the same empty texts and differ only in presence. A codec that
  // wrote an absent field as an empty one, or dropped an empty one, would fail on one of them.
  const Case cases[] = {
      {true, true, "alice", "testhost"}, {true, false, "alice", ""},
      {false, true, "", "testhost"},     {false, false, "", ""},
      {true, true, "", ""},
  };
  for (const Case& c : cases) {
    QORAuthName name;
    if (c.hasName) name.name.set(c.name);
    if (c.hasDomain) name.domain.set(c.domain);
    // Needed in each case, even the one without name and domain: the reader refuses an element
    // that has no realm id.
    name.realmId = QORRealm::systemRealmID;
    ASSERT_EQ(QORAuthName::Writer::write(*it_, qor_tag::kAuthNameAnswer, name), 0);
    ASSERT_EQ(it_->enterChild(qor_tag::kAuthNameAnswer), 0);
    QORAuthName back;
    ASSERT_EQ(QORAuthName::Reader::read(*it_, &back), 0);
    EXPECT_EQ(back.name.isPresent(), c.hasName);
    EXPECT_EQ(back.domain.isPresent(), c.hasDomain);
    EXPECT_EQ(back.name.get(), c.name);
    EXPECT_EQ(back.domain.get(), c.domain);
    EXPECT_EQ(back.realmId, QORRealm::systemRealmID);
    // The cases share one tag, so the element is removed before the next is written. Otherwise
    // enterChild could land on an earlier case's element.
    it_->removeCurrent();
  }
}

TEST_F(ValueWriterTest, NameReaderRefusesBadElements) {
  const QORAuthName original("kept", "as is");
  // No realm id.
  it_->addChild(1);
  it_->writeString(qor_tag::kNameText, "alice");
  // One output serves both refusals, so it must still equal the original after the second as well.
  QORAuthName out = original;
  EXPECT_EQ(QORAuthName::Reader::read(*it_, &out), -1);
  EXPECT_EQ(out, original);
  it_->up();
  // A name that is not a string.
  it_->addChild(2);
  it_->writeInt(qor_tag::kNameText, 5);
  // A valid realm id leaves the integer name as the only reason to refuse this element.
  QORGUID::Writer::write(*it_, qor_tag::kNameRealmId, QORGUID(1, 1));
  EXPECT_EQ(QORAuthName::Reader::read(*it_, &out), -1);
  EXPECT_EQ(out, original);
}

TEST(AuthNameOrder, AbsentReadsAsEmptyAndFieldsCountInOrder) {
  // Presence plays no part in comparison, although the codec keeps it. In a set, an absent name
  // and an empty one are therefore the same key.
  QORAuthName absent;
  QORAuthName empty("", "");
  EXPECT_TRUE(absent == empty);
  EXPECT_FALSE(absent < empty || empty < absent);

  QORAuthName a("alice", "zeta");
  QORAuthName b("bob", "alpha");
  QORAuthName a2("alice", "zzz");
  QORAuthName aOther("alice", "zeta");
  aOther.realmId = QORGUID(0, 1);
  // The name decides before the domain: "alice" sorts before "bob" even though "zeta" sorts after
  // "alpha". The next two checks hold the name equal and let the domain, then the realm id,
  // decide.
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a < a2);
  EXPECT_TRUE(a < aOther);
  EXPECT_FALSE(a == aOther);
  // Five names go in and the last equals a, so four remain.
  EXPECT_EQ(QORAuthNameSet({b, a, a2, aOther, QORAuthName("alice", "zeta")}).size(), 4u);
}

TEST_F(ValueWriterTest, TokenLayout) {
  QORToken token;
  token.userSid = sid("S-1-22-1-1000");
  // Given out of order on purpose. They are written in numeric order: authority 5 before 22, then
  // 5 before 100. Sorted as text, "S-1-22-2-100" would have come first.
  token.groupSids = {sid("S-1-22-2-100"), sid("S-1-22-2-5"), sid("S-1-5-32-545")};
  token.name = QORAuthName("alice", "testhost");
  ASSERT_EQ(qorWriteValue(*it_, qor_tag::kTokenAnswer, token), 0);

  ASSERT_EQ(it_->enterChild(qor_tag::kTokenAnswer), 0);
  EXPECT_EQ(childTags(*it_),
            (std::vector<uint32_t>{qor_tag::kTokenUserSid, qor_tag::kTokenGroupSids,
                                   qor_tag::kTokenName}));
  ASSERT_EQ(it_->enterChild(qor_tag::kTokenUserSid), 0);
  EXPECT_EQ(it_->valueText(), "S-1-22-1-1000");
  it_->up();
  ASSERT_EQ(it_->enterChild(qor_tag::kTokenGroupSids), 0);
  std::vector<std::string> groups;
  for (int rc = it_->enterFirstChildTagged(qor_tag::kTokenGroupSid); rc == 0;
       rc = it_->nextSiblingTagged(qor_tag::kTokenGroupSid)) {
    groups.emplace_back(it_->valueText());
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"S-1-5-32-545", "S-1-22-2-5", "S-1-22-2-100"}));
}

// An empty user SID leaves its element out, while the group list and the name are written even
// when they hold nothing. Code reading a token must allow for the missing element.
TEST_F(ValueWriterTest, EmptyTokenWritesNoUserSid) {
  ASSERT_EQ(qorWriteValue(*it_, qor_tag::kTokenAnswer, QORToken()), 0);
  ASSERT_EQ(it_->enterChild(qor_tag::kTokenAnswer), 0);
  EXPECT_EQ(childTags(*it_),
            (std::vector<uint32_t>{qor_tag::kTokenGroupSids, qor_tag::kTokenName}));
}

boost::shared_ptr<QORSecurityPrincipal> principal(const char* name) {
  auto p = boost::make_shared<QORSecurityPrincipal>();
  // The domain is the same for each principal made here, so the names alone settle their order in
  // a set.
  p->name = QORAuthName(name, "testhost");
  return p;
}

TEST_F(ValueWriterTest, PrincipalLayoutKeepsBinaryAttributeValues) {
  auto p = principal("alice");
  p->memberOf = {QORAuthName("staff", "testhost"), QORAuthName("users", "testhost")};
  p->memberUsers = {QORAuthName("bob", "testhost")};
  auto sidAttribute = boost::make_shared<QORNamedOpStrListProperty>("objectSid");
  // The value is the SID's raw bytes, not its text. The comparison at the end covers the whole
  // string, so a value cut short at a NUL would fail.
  sidAttribute->set({sid("S-1-22-1-1000").toBinary()});
  auto mail = boost::make_shared<QORNamedOpStrListProperty>("mail");
  mail->set({"a@example", "alice@example"});
  // Inserted with "objectSid" first; the set's order, not this one, decides how they are written.
  p->attributes = {sidAttribute, mail};
  ASSERT_EQ(QORSecurityPrincipal::Writer::write(*it_, qor_tag::kUserAnswer, *p), 0);

  ASSERT_EQ(it_->enterChild(qor_tag::kUserAnswer), 0);
  // No member groups were set, yet their element is there: an empty list keeps its place in the
  // layout.
  EXPECT_EQ(childTags(*it_),
            (std::vector<uint32_t>{qor_tag::kPrincipalName, qor_tag::kPrincipalMemberOf,
                                   qor_tag::kPrincipalMemberGroups, qor_tag::kPrincipalMemberUsers,
                                   qor_tag::kPrincipalAttributes}));
  ASSERT_EQ(it_->enterChild(qor_tag::kPrincipalMemberOf), 0);
  EXPECT_EQ(childTags(*it_),
            (std::vector<uint32_t>{qor_tag::kPrincipalMember, qor_tag::kPrincipalMember}));
  ASSERT_EQ(it_->enterFirstChild(), 0);
  QORAuthName first;
  ASSERT_EQ(QORAuthName::Reader::read(*it_, &first), 0);
  EXPECT_EQ(first.name.get(), "staff");
  // Two steps up, from the member to the member list and from there to the principal, where the
  // attributes are a child.
  it_->up();
  it_->up();

  ASSERT_EQ(it_->enterChild(qor_tag::kPrincipalAttributes), 0);
  ASSERT_EQ(it_->enterFirstChild(), 0);  // attributes in name order: "mail" first
  std::string type;
  it_->typeName(&type);
  EXPECT_EQ(type, "mail");
  // An attribute is one element with a child for each value: two mail addresses, two children.
  EXPECT_EQ(it_->node().childCount(), 2u);
  ASSERT_EQ(it_->nextSibling(), 0);
  it_->typeName(&type);
  EXPECT_EQ(type, "objectSid");
  std::string bytes;
  ASSERT_EQ(it_->readBytes(qor_tag::kPrincipalAttributeValue, &bytes), 0);
  EXPECT_EQ(bytes, sid("S-1-22-1-1000").toBinary());
}

TEST_F(ValueWriterTest, PrincipalSetIsOneElementPerPrincipalInNameOrder) {
  QORPrincipalSet set = {principal("carol"), principal("alice"), principal("bob")};
  ASSERT_EQ(qorWriteValue(*it_, qor_tag::kGroupAnswer, set), 0);
  // The set has no element around it. Each principal becomes a child of the current element under
  // the same tag, unlike the realm list, which is wrapped in one.
  EXPECT_EQ(childTags(*it_), std::vector<uint32_t>(3, qor_tag::kGroupAnswer));
  std::vector<std::string> names;
  for (int rc = it_->enterFirstChild(); rc == 0; rc = it_->nextSibling()) {
    ASSERT_EQ(it_->enterChild(qor_tag::kPrincipalName), 0);
    QORAuthName name;
    ASSERT_EQ(QORAuthName::Reader::read(*it_, &name), 0);
    names.push_back(name.name.get());
    // Back from the name to the principal, so that nextSibling moves to the next principal and not
    // to the name's neighbour.
    it_->up();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST(PrincipalOrder, ComparatorsOrderByNameAndTolerateEmptyPointers) {
  QORLessSecurityPrincipalPtr less;
  EXPECT_TRUE(less(principal("alice"), principal("bob")));
  EXPECT_FALSE(less(principal("bob"), principal("alice")));
  // An empty pointer sorts before a filled one, and two empty ones are equivalent. The order stays
  // strict, as std::set requires, and no empty pointer is dereferenced.
  EXPECT_TRUE(less(nullptr, principal("alice")));
  EXPECT_FALSE(less(principal("alice"), nullptr));
  EXPECT_FALSE(less(nullptr, nullptr));
  QORLessNamedOpStrListPropertyPtr lessAttr;
  auto upper = boost::make_shared<QORNamedOpStrListProperty>("Mail");
  auto lower = boost::make_shared<QORNamedOpStrListProperty>("mail");
  EXPECT_TRUE(lessAttr(upper, lower));  // exact comparison: distinct names
  EXPECT_EQ(QORAttributeSet({upper, lower}).size(), 2u);
}

TEST_F(ValueWriterTest, RealmListIsOneElementHoldingEachRealmThroughItsCodec) {
  auto system = boost::make_shared<QORRealm>();
  system->id = QORRealm::systemRealmID;
  system->name = "System";
  system->builtin = 1;
  auto dir = boost::make_shared<QORDirRealm>();
  dir->id = QORGUID(7, 7);
  dir->name = "Corp";
  dir->directory = "ldap://dc.corp.example";
  dir->credentials.login.set("CORP\\svc");
  dir->credentials.password.set(kPassword);
  // Order matters here: the realms must come back as listed, "System" before "Corp", which sorting
  // by name would reverse.
  const QORRealmList list = {system, dir};

  ASSERT_EQ(qorWriteValue(*it_, qor_tag::kRealmList, list), 0);
  // The password is looked for in the values of the tree and again in the XML text, which also
  // covers whatever toXml adds to those values.
  EXPECT_FALSE(treeContains(message_.root(), kPassword));
  EXPECT_EQ(message_.toXml().find(kPassword), std::string::npos);
  ASSERT_EQ(childTags(*it_), std::vector<uint32_t>{qor_tag::kRealmList});
  ASSERT_EQ(it_->enterChild(qor_tag::kRealmList), 0);
  EXPECT_EQ(childTags(*it_), std::vector<uint32_t>(2, qor_tag::kRealm));
  std::vector<std::string> names;
  for (int rc = it_->enterFirstChild(); rc == 0; rc = it_->nextSibling()) {
    boost::shared_ptr<QORRealm> back;
    ASSERT_EQ(QORRealmCodecs::parse(*it_, &back), 0);
    names.push_back(back->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"System", "Corp"}));
}

// A realm type with no codec registered for it, which makes writing it fail.
struct UnregisteredRealm : QORRealm {};

TEST_F(ValueWriterTest, RealmListLeavesOutARecordThatCannotBeWritten) {
  auto good = boost::make_shared<QORRealm>();
  good->name = "System";
  // The record that fails comes first, so the good one is written only if the loop carries on
  // after a failure. The result is still -1, which means a caller can get an error together with a
  // partly filled list.
  const QORRealmList list = {boost::make_shared<UnregisteredRealm>(), good};
  EXPECT_EQ(qorWriteValue(*it_, qor_tag::kRealmList, list), -1);
  ASSERT_EQ(it_->enterChild(qor_tag::kRealmList), 0);
  EXPECT_EQ(childTags(*it_), std::vector<uint32_t>{qor_tag::kRealm});
}

TEST_F(ValueWriterTest, DataWriterReadsItsValueWhenItWrites) {
  QORGUID value;
  // The writer keeps the pointer and reads through it in write(), so the value set on the next
  // line is the one written. The value has to outlive the writer.
  QORMsgWriterData<QORGUID> writer(&value, qor_tag::kRealmId);
  value = QORGUID(3, 3);
  ASSERT_EQ(writer.write(*it_), 0);
  ASSERT_EQ(it_->enterChild(qor_tag::kRealmId), 0);
  EXPECT_EQ(it_->valueText(), QORGUID(3, 3).toString());
  it_->up();
  QORMsgWriterData<QORGUID> none(nullptr, qor_tag::kRealmId);
  EXPECT_EQ(none.write(*it_), -1);
}

}  // namespace
