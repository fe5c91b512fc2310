// Realm codecs: every record kind round-trips, bad elements are refused without touching the
// output, dispatch follows type names, and no codec ever writes a password.
#include "framework/security/realm_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/make_shared.hpp>

#include "framework/base/error.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"

namespace {

// Drives QORRealmCodecs over an in-memory message: a record is written to a kRealm element, the
// element is optionally damaged, and it is parsed back. Writing picks a codec by the record's
// dynamic type, parsing by the element's type name, and both fall back to the default codec when
// one is set. That default is shared by the whole process, so the fixture clears it after each
// test. The fixture's iterator has to stand on the record element whenever parse() is called.
constexpr char kPassword[] = "s3cret-Pa55word";

// The password is left out of the comparison because the codecs do not write it, so a parsed
// record cannot match the original there. A directory record never equals a plain one: exactly one
// of the two casts is then null.
bool sameRealm(const QORRealm& a, const QORRealm& b) {
  if (a.id != b.id || a.type != b.type || a.name != b.name || a.builtin != b.builtin) return false;
  const auto* da = dynamic_cast<const QORDirRealm*>(&a);
  const auto* db = dynamic_cast<const QORDirRealm*>(&b);
  if ((da == nullptr) != (db == nullptr)) return false;
  if (da == nullptr) return true;
  return da->directory == db->directory && da->directoryNumber == db->directoryNumber &&
         da->credentials.login == db->credentials.login && da->ownId == db->ownId;
}

// Depth-first search for a substring in the value and type name of the node and its descendants.
// Tags are not looked at.
bool treeContains(const QORMessageNode& node, const std::string& text) {
  if (node.value().find(text) != std::string::npos || node.type().find(text) != std::string::npos) {
    return true;
  }
  for (const QORMessageNode* child = node.firstChild(); child; child = child->nextSibling()) {
    if (treeContains(*child, text)) return true;
  }
  return false;
}

boost::shared_ptr<QORRealm> plainRealm(const QORGUID& id, int type, const std::string& name,
                                       int builtin) {
  auto realm = boost::make_shared<QORRealm>();
  realm->id = id;
  realm->type = type;
  realm->name = name;
  realm->builtin = builtin;
  return realm;
}

// The password is always set, so every directory record written here gives the codec something it
// must leave out. The type is left as the QORDirRealm constructor sets it.
boost::shared_ptr<QORDirRealm> dirRealm(bool login, bool ownId) {
  auto realm = boost::make_shared<QORDirRealm>();
  realm->id = QORGUID(0x1234, 0x5678);
  realm->name = "Corp directory";
  realm->directory = "ldap://dc1.corp.example";
  realm->directoryNumber = 636;
  if (login) realm->credentials.login.set("CORP\\svc-agent");
  realm->credentials.password.set(kPassword);
  if (ownId) realm->ownId.set(QORGUID(0xabc, 0xdef));
  return realm;
}

// A fresh message whose root holds the 1957 element under test; `it` stays on it.
class RealmCodecTest : public ::testing::Test {
 protected:
  // Without this, a default codec installed by one test would make later tests accept unknown type
  // names.
  void TearDown() override { QORRealmCodecs::defaultFactory().reset(); }

  int writeRealm(const QORRealm& record) {
    // addChild() moves the iterator to the new element and write() leaves it there, so callers can
    // parse at once but need up() before adding a sibling.
    it_->addChild(qor_tag::kRealm);
    return QORRealmCodecs::write(*it_, record);
  }
  // Runs `edit` on child `tag` of the current element.
  void editChild(uint32_t tag, const std::function<void(QORMessageIterator&)>& edit) {
    ASSERT_EQ(it_->enterChild(tag), 0) << tag;
    edit(*it_);
    // Back to the record element, which expectRefused() parses next.
    it_->up();
  }
  void removeChild(uint32_t tag) {
    ASSERT_EQ(it_->enterChild(tag), 0) << tag;
    // No up() follows as in editChild(): the helper relies on removeCurrent() to leave the
    // iterator on the record element.
    ASSERT_EQ(it_->removeCurrent(), 0);
  }
  void expectRefused(const char* why) {
    // The output starts as a known pointer, so a refused parse that cleared or replaced it shows
    // up as a different pointer.
    auto sentinel = boost::make_shared<QORRealm>();
    boost::shared_ptr<QORRealm> out = sentinel;
    EXPECT_NE(QORRealmCodecs::parse(*it_, &out), 0) << why;
    EXPECT_EQ(out, sentinel) << why;
  }

  // Must be declared before it_, which is initialised from it and has to be destroyed first.
  QORMessage message_;
  std::unique_ptr<QORMessageIterator> it_ = message_.createIterator();
};

TEST_F(RealmCodecTest, EveryRecordKindRoundTrips) {
  QORGUID random;
  ASSERT_EQ(random.generate(), 0);
  // Covers a zero id, an empty name, a negative type, the largest int as builtin, and the four
  // combinations of present and absent login and own id.
  const boost::shared_ptr<QORRealm> records[] = {
      plainRealm(QORRealm::systemRealmID, 0, "System", 1),
      plainRealm(random, 7, "", 0),
      plainRealm(QORGUID(), -3, "Zero id", 2147483647),
      dirRealm(true, true),
      dirRealm(false, false),
      dirRealm(true, false),
      dirRealm(false, true),
  };
  for (const auto& record : records) {
    // A new iterator starts at the root, so each record becomes one more child of the same message
    // and the earlier ones stay beside it.
    it_ = message_.createIterator();
    ASSERT_EQ(writeRealm(*record), 0) << record->name;
    std::string typeName;
    ASSERT_EQ(it_->typeName(&typeName), 0);
    EXPECT_EQ(typeName, dynamic_cast<QORDirRealm*>(record.get()) ? "QORDirRealm" : "QORRealm");
    boost::shared_ptr<QORRealm> back;
    ASSERT_EQ(QORRealmCodecs::parse(*it_, &back), 0) << record->name;
    ASSERT_TRUE(back);
    EXPECT_TRUE(sameRealm(*record, *back)) << record->name;
    // typeid on a reference to a polymorphic object gives its dynamic type, so the comparison
    // below demands exactly the same class, not merely equal fields.
    const QORRealm& parsed = *back;
    const QORRealm& original = *record;
    EXPECT_EQ(typeid(parsed), typeid(original));
  }
}

TEST_F(RealmCodecTest, RecordsSurviveTheMessageFileForm) {
  const auto dir = dirRealm(true, true);
  ASSERT_EQ(writeRealm(*dir), 0);
  // Back to the root, so that the second record becomes a sibling of the first and not a child of
  // it.
  it_->up();
  // The name holds characters that XML must escape; they have to come back unchanged.
  ASSERT_EQ(writeRealm(*plainRealm(QORRealm::systemRealmID, 0, "System <&> \"1\"", 1)), 0);
  std::unique_ptr<QORMessage> loaded;
  ASSERT_EQ(QORMessage::loadFromXml(message_.toXml(), &loaded), 0) << getErrorMessage();
  auto at = loaded->createIterator();
  ASSERT_EQ(at->enterFirstChild(), 0);
  boost::shared_ptr<QORRealm> back;
  ASSERT_EQ(QORRealmCodecs::parse(*at, &back), 0);
  EXPECT_TRUE(sameRealm(*dir, *back));
  ASSERT_EQ(at->nextSibling(), 0);
  ASSERT_EQ(QORRealmCodecs::parse(*at, &back), 0);
  EXPECT_EQ(back->name, "System <&> \"1\"");
}

TEST_F(RealmCodecTest, PresentButEmptyLoginStaysPresent) {
  auto realm = dirRealm(false, false);
  // An empty login differs from an absent one: it must be written as an element of its own, or it
  // would read back as not present.
  realm->credentials.login.set("");
  ASSERT_EQ(writeRealm(*realm), 0);
  boost::shared_ptr<QORRealm> back;
  ASSERT_EQ(QORRealmCodecs::parse(*it_, &back), 0);
  EXPECT_TRUE(dynamic_cast<QORDirRealm&>(*back).credentials.login.isPresent());
}

TEST_F(RealmCodecTest, PasswordIsNeverWritten) {
  ASSERT_EQ(writeRealm(*dirRealm(true, true)), 0);
  EXPECT_FALSE(treeContains(message_.root(), kPassword));
  // The password consists of letters, digits and a hyphen, which XML does not escape, so a plain
  // substring search would find it.
  EXPECT_EQ(message_.toXml().find(kPassword), std::string::npos);
  boost::shared_ptr<QORRealm> back;
  ASSERT_EQ(QORRealmCodecs::parse(*it_, &back), 0);
  EXPECT_FALSE(dynamic_cast<QORDirRealm&>(*back).credentials.password.isPresent());
}

TEST_F(RealmCodecTest, RefusesElementsWithAMissingField) {
  const uint32_t plainFields[] = {qor_tag::kRealmId, qor_tag::kRealmType, qor_tag::kRealmName,
                                  qor_tag::kRealmBuiltin};
  // The login and own id are not listed because they are optional: a directory record without them
  // round-trips.
  const uint32_t dirFields[] = {qor_tag::kRealmId, qor_tag::kRealmType, qor_tag::kRealmName,
                                qor_tag::kRealmBuiltin, qor_tag::kRealmDirectory,
                                qor_tag::kRealmDirectoryNumber};
  for (uint32_t tag : plainFields) {
    it_ = message_.createIterator();
    ASSERT_EQ(writeRealm(*plainRealm(QORGUID(1, 1), 0, "System", 1)), 0);
    removeChild(tag);
    // The temporary string lives until the call returns, so the pointer from c_str() stays valid
    // inside expectRefused().
    expectRefused(("plain realm without " + std::to_string(tag)).c_str());
  }
  for (uint32_t tag : dirFields) {
    it_ = message_.createIterator();
    ASSERT_EQ(writeRealm(*dirRealm(true, true)), 0);
    removeChild(tag);
    expectRefused(("directory realm without " + std::to_string(tag)).c_str());
  }
}

TEST_F(RealmCodecTest, RefusesIllTypedFields) {
  struct Case {
    const char* why;
    uint32_t tag;
    std::function<void(QORMessageIterator&)> edit;
  };
  // Each edit breaks one field of an otherwise good directory record. Some keep plausible text
  // under the wrong type, others keep the type "guid" with text that is no GUID. Both oversized
  // numbers, 2^40 and -2^33, have 32 zero low bits, so a codec that merely cut them to int would
  // read 0 and miss the error. The optional login and own id must be well typed once they are
  // present.
  const Case cases[] = {
      {"id as a string", qor_tag::kRealmId,
       [](QORMessageIterator& c) { c.setString("00000000-0000-0000-0000-000000000010"); }},
      {"id malformed", qor_tag::kRealmId,
       [](QORMessageIterator& c) { c.setValue("guid", "{00000000-0000-0000-0000-000000000010}"); }},
      {"type as a string", qor_tag::kRealmType, [](QORMessageIterator& c) { c.setString("1"); }},
      {"type beyond int", qor_tag::kRealmType,
       [](QORMessageIterator& c) { c.setInt(int64_t{1} << 40); }},
      {"name as an int", qor_tag::kRealmName, [](QORMessageIterator& c) { c.setInt(5); }},
      {"builtin as a string", qor_tag::kRealmBuiltin,
       [](QORMessageIterator& c) { c.setString("yes"); }},
      {"directory as an int", qor_tag::kRealmDirectory, [](QORMessageIterator& c) { c.setInt(1); }},
      {"directory number beyond int", qor_tag::kRealmDirectoryNumber,
       [](QORMessageIterator& c) { c.setInt(-(int64_t{1} << 33)); }},
      {"login as an int", qor_tag::kRealmLogin, [](QORMessageIterator& c) { c.setInt(1); }},
      {"own id as a string", qor_tag::kRealmOwnId,
       [](QORMessageIterator& c) { c.setString("00000000-0000-0000-0000-000000000abc"); }},
      {"own id malformed", qor_tag::kRealmOwnId,
       [](QORMessageIterator& c) { c.setValue("guid", "not-a-guid"); }},
  };
  for (const Case& c : cases) {
    // Start again from the root with a fresh record, so that damage from the previous case cannot
    // be what causes the refusal.
    it_ = message_.createIterator();
    ASSERT_EQ(writeRealm(*dirRealm(true, true)), 0);
    editChild(c.tag, c.edit);
    expectRefused(c.why);
  }
}

TEST_F(RealmCodecTest, RefusesTypeNamesWithoutParser) {
  // An unknown name, an empty one and a known one in the wrong case: the lookup is exact. This
  // holds while no default codec is set.
  for (const char* typeName : {"QORSqlRealm", "", "qorrealm"}) {
    it_ = message_.createIterator();
    ASSERT_EQ(writeRealm(*plainRealm(QORGUID(1, 1), 0, "System", 1)), 0);
    it_->setTypeName(typeName);
    expectRefused(typeName);
    EXPECT_FALSE(getErrorMessage().empty());
  }
}

// A codec that makes every element a fixed record, to see which dispatch picked it.
class FixedCodec : public QORRealmCodecs::Codec {
 public:
  int parse(const QORMessageIterator&, boost::shared_ptr<QORRealm>* out) const override {
    *out = plainRealm(QORGUID(9, 9), 9, "from default", 0);
    return 0;
  }
  // Stamps only a type name, which is enough for a test to tell that this codec did the writing.
  int write(QORMessageIterator& it, const QORRealm&) const override {
    it.setTypeName("Fixed");
    return 0;
  }
};

// Adds nothing to QORRealm but has its own typeid, so the codec registered for the base class does
// not serve it.
struct OtherRealm : QORRealm {};

TEST_F(RealmCodecTest, DefaultCodecServesWhatNoRegisteredCodecDoes) {
  ASSERT_EQ(writeRealm(*plainRealm(QORGUID(1, 1), 0, "System", 1)), 0);
  it_->setTypeName("QORSqlRealm");
  // defaultFactory() returns a reference to the shared slot, so this assignment installs the codec
  // for every later dispatch until TearDown() resets it.
  QORRealmCodecs::defaultFactory() = boost::make_shared<FixedCodec>();
  boost::shared_ptr<QORRealm> back;
  ASSERT_EQ(QORRealmCodecs::parse(*it_, &back), 0);
  EXPECT_EQ(back->name, "from default");

  // A registered type still goes to its own codec.
  it_->setTypeName("QORRealm");
  // Only the type name was changed above; the fields of the original record are still in the
  // element, so its own codec can read them.
  ASSERT_EQ(QORRealmCodecs::parse(*it_, &back), 0);
  EXPECT_EQ(back->name, "System");

  it_->addChild(qor_tag::kRealm);
  // Dispatch by type finds no codec for OtherRealm and goes to the default one, as the name
  // "Fixed" shows.
  ASSERT_EQ(QORRealmCodecs::write(*it_, OtherRealm()), 0);
  std::string typeName;
  it_->typeName(&typeName);
  EXPECT_EQ(typeName, "Fixed");
}

TEST_F(RealmCodecTest, WritingARecordOfNoRegisteredTypeFails) {
  EXPECT_EQ(writeRealm(OtherRealm()), -1);
  // The directory codec handed a plain record refuses it too.
  it_->up();
  it_->addChild(qor_tag::kRealm);
  // Calls the codec directly, past the dispatch by type, so the refusal has to come from the
  // codec's own check of the record it is given.
  EXPECT_NE(QORRealmCodecs::factories().at("QORDirRealm")->write(*it_, QORRealm()), 0);
}

TEST(RealmCodecRegistry, BothCodecsAreRegisteredByNameAndType) {
  EXPECT_TRUE(QORRealmCodecs::factories().at("QORRealm"));
  EXPECT_TRUE(QORRealmCodecs::factories().at("QORDirRealm"));
  // Compares pointers: both maps must hold the same codec object. at() throws when a key is
  // absent, which also fails the test.
  EXPECT_EQ(QORRealmCodecs::factoriesByType().at(typeid(QORRealm).name()),
            QORRealmCodecs::factories().at("QORRealm"));
  EXPECT_EQ(QORRealmCodecs::factoriesByType().at(typeid(QORDirRealm).name()),
            QORRealmCodecs::factories().at("QORDirRealm"));
  // Holds only because the fixture's TearDown() resets the slot after a test has filled it.
  EXPECT_FALSE(QORRealmCodecs::defaultFactory());
}

}  // namespace
