// Message trees: file round trips, refused files, cursor moves and copies.
#include "framework/messages/message.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/base/error.h"
#include "tests/support/temp_dir.h"

namespace {

// 1307 { 1101 guid, 5 int, 6 string, 7 bytes, 9 {8 "a"}, 9 {8 "b"}, 10 "c" }
std::unique_ptr<QORMessage> sample() {
  auto m = std::make_unique<QORMessage>();
  auto it = m->createIterator();
  // addChild moves the cursor onto the new child, so each one needs an up() before the next
  // sibling is added. The write calls add a child and leave the cursor where it is. There is no
  // up() for 1307, so everything that follows becomes its child.
  it->addChild(1307);
  it->addChild(1101);
  it->setValue("guid", "00000000-0000-0000-0000-000000000010");
  it->up();
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit a
  // long long even before the minus is applied.
  it->writeInt(5, -9223372036854775807LL - 1);
  // Gathers what XML would alter or reject if written plainly: blanks at both ends, markup
  // characters, a carriage return that parsers turn into a line feed, the control byte 01 that XML
  // 1.0 forbids, and "]]>", which may not stand in plain text.
  it->writeString(6, "  spaced <&> \"q\" \t\r\n line\x01 \xc3\xa9 ]]> ");
  // The length 5 is given because the value starts with a NUL and holds another; without it the
  // string would be empty.
  it->writeBytes(7, std::string("\0\x01\xff\x00z", 5));
  for (const char* v : {"a", "b"}) {
    it->addChild(9);
    it->setTypeName("QORRealm");
    it->writeString(8, v);
    it->up();
  }
  it->writeString(10, "c");
  // A value of blanks only must survive loading, although blanks between elements are dropped as
  // indentation.
  it->writeString(11, "   ");
  return m;
}

TEST(MessageFile, RoundTripKeepsTagsTypesValuesAndOrder) {
  TempDir dir;
  auto original = sample();
  const std::string path = dir.file("m.xml");
  ASSERT_EQ(original->saveToFile(path), 0) << getErrorMessage();
  std::unique_ptr<QORMessage> loaded;
  ASSERT_EQ(QORMessage::loadFromFile(path, &loaded), 0) << getErrorMessage();
  // Equal XML alone would miss a loss that both texts share, so the values are also read back one
  // by one below.
  EXPECT_EQ(loaded->toXml(), original->toXml());

  auto it = loaded->createIterator();
  ASSERT_EQ(it->enterChild(1307), 0);
  ASSERT_EQ(it->enterChild(1101), 0);
  std::string type;
  it->typeName(&type);
  EXPECT_EQ(type, "guid");
  EXPECT_EQ(it->valueText(), "00000000-0000-0000-0000-000000000010");
  it->up();
  int64_t i = 0;
  // The read calls find a child by its tag and leave the cursor on 1307, so several can follow
  // each other without an up().
  EXPECT_EQ(it->readInt(5, &i), 0);
  EXPECT_EQ(i, -9223372036854775807LL - 1);
  std::string s;
  EXPECT_EQ(it->readString(6, &s), 0);
  EXPECT_EQ(s, "  spaced <&> \"q\" \t\r\n line\x01 \xc3\xa9 ]]> ");
  EXPECT_EQ(it->readBytes(7, &s), 0);
  EXPECT_EQ(s, std::string("\0\x01\xff\x00z", 5));
  EXPECT_EQ(it->readString(11, &s), 0);
  EXPECT_EQ(s, "   ");

  // Sibling order and repeated tags, walked both ways.
  std::vector<uint32_t> tags;
  ASSERT_EQ(it->enterFirstChild(), 0);
  // enterFirstChild already stands on the first child, so its tag is taken before the first move.
  // The loop ends when nextSibling fails on the last one.
  do tags.push_back(it->tag());
  while (it->nextSibling() == 0);
  EXPECT_EQ(tags, (std::vector<uint32_t>{1101, 5, 6, 7, 9, 9, 10, 11}));
  it->up();
  std::vector<std::string> repeated;
  // The tagged moves pass over siblings with other tags. Here they visit the two 9 elements and
  // stop, though 10 and 11 still follow.
  ASSERT_EQ(it->enterFirstChildTagged(9), 0);
  do {
    it->typeName(&type);
    EXPECT_EQ(type, "QORRealm");
    ASSERT_EQ(it->readString(8, &s), 0);
    repeated.push_back(s);
  } while (it->nextSiblingTagged(9) == 0);
  EXPECT_EQ(repeated, (std::vector<std::string>{"a", "b"}));
}

TEST(MessageFile, BytesAreHexInTheFile) {
  QORMessage m;
  // The iterator lives only for this statement; what it wrote belongs to the message and stays.
  m.createIterator()->writeBytes(3, std::string("\x00\xab", 2));
  // Each byte becomes two lowercase digits, so the byte 00 keeps its leading zero and the value
  // has twice as many digits as bytes.
  EXPECT_NE(m.toXml().find(">00ab<"), std::string::npos) << m.toXml();
}

TEST(MessageFile, SaveRefusesWhatCannotComeBack) {
  TempDir dir;
  QORMessage withNul;
  // XML has no way to write a NUL, not even as a character reference, so a string with one is
  // refused on saving. The same byte in a bytes value is fine because it is written in hex.
  withNul.createIterator()->writeString(1, std::string("a\0b", 3));
  EXPECT_EQ(withNul.saveToFile(dir.file("a.xml")), -1);
  EXPECT_NE(getErrorMessage().find("NUL"), std::string::npos);

  QORMessage mixed;
  auto it = mixed.createIterator();
  it->addChild(1);
  it->setString("text");
  // Element 1 now has both a value and a child. Loading refuses that mix, so saving must refuse it
  // too, or it would write a file that can't be read back.
  it->writeInt(2, 1);
  EXPECT_EQ(mixed.saveToFile(dir.file("b.xml")), -1);

  // The message itself can be saved, as the round trip shows. Only the missing folder makes this
  // fail, and the error must name the path.
  EXPECT_EQ(sample()->saveToFile(dir.file("no/such/folder.xml")), -1);
  EXPECT_NE(getErrorMessage().find("no/such/folder.xml"), std::string::npos);
}

// One refused document. The text is a std::string because the deeply nested case is put together
// at run time.
struct BadXml {
  const char* name;
  std::string xml;
  const char* error;  // a piece of the expected error text
};

TEST(MessageFile, RefusesFilesNotOfOurForm) {
  // A tag must be plain decimal digits that fit 32 bits: an empty text, a letter, a sign, a
  // leading blank and 4294967296, one past the largest value, are all refused. A DOCTYPE is
  // refused with or without entities in it. Bytes need an even number of hex digits, so "abc"
  // fails on its length and "zz" on its characters.
  const BadXml cases[] = {
      {"empty", "", "empty"},
      {"blank", " \n\t", "empty"},
      {"declaration only", "<?xml version=\"1.0\"?>", "empty"},
      {"not well-formed", "<qor-message><e tag=\"1\"></qor-message>", "not well-formed"},
      {"truncated", "<qor-message><e tag=\"1\">", "not well-formed"},
      {"wrong root", "<message><e tag=\"1\"/></message>", "root element"},
      {"root attribute", "<qor-message v=\"2\"/>", "unknown attribute"},
      {"two roots", "<qor-message/><qor-message/>", "outside"},
      {"doctype", "<!DOCTYPE qor-message [<!ENTITY a \"x\">]><qor-message/>", "DOCTYPE"},
      {"bare doctype", "<?xml version=\"1.0\"?><!DOCTYPE qor-message><qor-message/>", "DOCTYPE"},
      {"text at root", "<qor-message>hello</qor-message>", "root holds text"},
      {"other element", "<qor-message><x tag=\"1\"/></qor-message>", "only <e>"},
      {"nested other element", "<qor-message><e tag=\"1\"><f/></e></qor-message>", "only <e>"},
      {"missing tag", "<qor-message><e type=\"int\">1</e></qor-message>", "no tag"},
      {"empty tag", "<qor-message><e tag=\"\"/></qor-message>", "invalid tag"},
      {"non-numeric tag", "<qor-message><e tag=\"x1\"/></qor-message>", "invalid tag"},
      {"negative tag", "<qor-message><e tag=\"-1\"/></qor-message>", "invalid tag"},
      {"spaced tag", "<qor-message><e tag=\" 1\"/></qor-message>", "invalid tag"},
      {"out-of-range tag", "<qor-message><e tag=\"4294967296\"/></qor-message>", "invalid tag"},
      {"unknown attribute", "<qor-message><e tag=\"1\" colour=\"red\"/></qor-message>",
       "unknown or repeated attribute"},
      {"repeated attribute", "<qor-message><e tag=\"1\" tag=\"2\"/></qor-message>",
       "unknown or repeated attribute"},
      {"mixed content", "<qor-message><e tag=\"1\">v<e tag=\"2\"/></e></qor-message>",
       "both a value and child"},
      {"odd hex", "<qor-message><e tag=\"1\" type=\"bytes\">abc</e></qor-message>", "bytes"},
      {"non-hex bytes", "<qor-message><e tag=\"1\" type=\"bytes\">zz</e></qor-message>",
       "bytes"},
      {"too deep",
       "<qor-message>" + [] {
         std::string open, close;
         // The comma joins both appends into the one loop statement, so opening and closing tags
         // stay balanced. The document is well-formed with 300 nested elements, and only its depth
         // can be the reason for refusal.
         for (int i = 0; i < 300; ++i) open += "<e tag=\"1\">", close += "</e>";
         return open + close;
       }() + "</qor-message>",
       "too deeply"},
  };
  for (const BadXml& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts out holding a message, so the test can tell whether a failed load replaces
    // or releases what the caller already had.
    auto out = std::make_unique<QORMessage>();
    QORMessage* before = out.get();
    // Without this, the text left by the previous case could satisfy the check of this one, as
    // neighbouring cases expect the same words.
    clearErrorMessage();
    EXPECT_EQ(QORMessage::loadFromXml(c.xml, &out), -1);
    EXPECT_EQ(out.get(), before);  // nothing half-loaded handed over
    EXPECT_NE(getErrorMessage().find(c.error), std::string::npos) << getErrorMessage();
  }
}

TEST(MessageFile, FileErrorsNameTheFile) {
  TempDir dir;
  std::unique_ptr<QORMessage> out;
  EXPECT_EQ(QORMessage::loadFromFile(dir.file("missing.xml"), &out), -1);
  EXPECT_NE(getErrorMessage().find("missing.xml"), std::string::npos);
  writeFile(dir.file("empty.xml"), "");
  EXPECT_EQ(QORMessage::loadFromFile(dir.file("empty.xml"), &out), -1);
  EXPECT_NE(getErrorMessage().find("empty"), std::string::npos) << getErrorMessage();
  // Neither failure has set the pointer, so a caller can test it for null after a failed load.
  EXPECT_EQ(out, nullptr);
}

TEST(MessageFile, AcceptsTheDocumentedLayout) {
  // Covers what a file written by hand may contain: line breaks and indentation between elements,
  // which do not count as text, leading zeros in a tag, the largest 32-bit tag, and CDATA, whose
  // "<" needs no escape.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<qor-message>\n  <e tag=\"1307\">\n"
      "    <e tag=\"0001101\" type=\"guid\">00000000-0000-0000-0000-000000000010</e>\n"
      "    <e tag=\"4294967295\" type=\"string\"><![CDATA[a<b]]></e>\n"
      "  </e>\n</qor-message>\n";
  std::unique_ptr<QORMessage> m;
  ASSERT_EQ(QORMessage::loadFromXml(xml, &m), 0) << getErrorMessage();
  auto it = m->createIterator();
  ASSERT_EQ(it->enterChild(1307), 0);
  std::string s;
  EXPECT_EQ(it->readString(4294967295u, &s), 0);
  EXPECT_EQ(s, "a<b");
  // The tag written as 0001101 is found as the number 1101. The search covers all children, so it
  // does not matter that a later sibling was read just before.
  ASSERT_EQ(it->enterChild(1101), 0);
  EXPECT_EQ(it->valueText(), "00000000-0000-0000-0000-000000000010");
}

TEST(MessageValues, GettersRefuseOtherTypesAndMalformedValues) {
  QORMessage m;
  auto it = m.createIterator();
  it->addChild(1);
  // Both outputs start with a recognisable value, so a getter that fails but still writes to its
  // output is caught.
  int64_t i = 7;
  std::string s = "keep";
  // The type decides, not the look of the text: "12" would be a fine number, but it was stored as
  // a string and getInt refuses it.
  it->setString("12");
  EXPECT_EQ(it->getInt(&i), -1);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(it->getBytes(&s), -1);
  EXPECT_EQ(s, "keep");
  // One past either bound is refused, never clamped to it.
  for (const char* bad : {"", "-", "1x", " 1", "+1", "9223372036854775808",
                          "-9223372036854775809", "18446744073709551616", "99999999999999999999"}) {
    it->setValue("int", bad);
    EXPECT_EQ(it->getInt(&i), -1) << bad;
  }
  // The two bounds themselves are valid. The lower one has a magnitude one larger than the upper,
  // so a parser that reads the digits as a positive int64_t first and negates afterwards would
  // fail on it.
  it->setValue("int", "9223372036854775807");
  EXPECT_EQ(it->getInt(&i), 0);
  EXPECT_EQ(i, 9223372036854775807LL);
  it->setValue("int", "-9223372036854775808");
  EXPECT_EQ(it->getInt(&i), 0);
  EXPECT_EQ(i, -9223372036854775807LL - 1);
  it->up();
  EXPECT_EQ(it->readInt(99, &i), -1);  // no such child
}

TEST(MessageIterator, NavigationAtTheEdges) {
  auto m = sample();
  auto it = m->createIterator();
  EXPECT_TRUE(it->isRoot());
  EXPECT_EQ(it->up(), -1);
  EXPECT_EQ(it->nextSibling(), -1);
  EXPECT_EQ(it->removeCurrent(), -1);
  EXPECT_EQ(it->enterChild(42), -1);
  EXPECT_TRUE(it->isRoot());  // failed moves leave the cursor where it was
  ASSERT_EQ(it->enterChild(1307), 0);
  // 1307 is the only child of the root, so there is nothing to move on to.
  EXPECT_EQ(it->nextSibling(), -1);
  ASSERT_EQ(it->enterChild(10), 0);
  // The tagged move searches forward only.
  EXPECT_EQ(it->nextSiblingTagged(9), -1);  // the repeated tags lie behind
  EXPECT_EQ(it->tag(), 10u);
  // Element 10 holds a value and no children, so both ways of entering a child fail.
  EXPECT_EQ(it->enterFirstChild(), -1);
  EXPECT_EQ(it->enterFirstChildTagged(9), -1);
}

TEST(MessageIterator, RemoveCurrentLeavesTheCursorOnTheParent) {
  auto m = sample();
  auto it = m->createIterator();
  ASSERT_EQ(it->enterChild(1307), 0);
  ASSERT_EQ(it->enterFirstChildTagged(9), 0);
  auto other = it->clone();  // a second cursor on the first 9
  // Removal takes the element together with its child 8 and puts the cursor on the parent, since
  // the place it stood on is gone.
  ASSERT_EQ(it->removeCurrent(), 0);
  EXPECT_EQ(it->tag(), 1307u);
  // The remaining 9 is "b", and walking the siblings skips the removed one.
  ASSERT_EQ(it->enterFirstChildTagged(9), 0);
  std::string s;
  ASSERT_EQ(it->readString(8, &s), 0);
  EXPECT_EQ(s, "b");
  // The element after the remaining 9 is 10, so the links on both sides of the gap have been
  // joined.
  EXPECT_EQ(it->nextSibling(), 0);
  EXPECT_EQ(it->tag(), 10u);
  // Adding after a removal appends at the end.
  it->up();
  // The new child must come after 11 and not in the place that the removal left free.
  it->addChild(12);
  it->up();
  std::vector<uint32_t> tags;
  ASSERT_EQ(it->enterFirstChild(), 0);
  do tags.push_back(it->tag());
  while (it->nextSibling() == 0);
  EXPECT_EQ(tags, (std::vector<uint32_t>{1101, 5, 6, 7, 9, 10, 11, 12}));
  (void)other;  // stale cursors are the caller's concern; it is not used again
}

TEST(MessageIterator, SiblingWalkSurvivesEditsThroughAnotherCursor) {
  QORMessage m;
  auto it = m.createIterator();
  for (uint32_t t = 1; t <= 4; ++t) {
    it->addChild(t);
    it->up();
  }
  auto walker = m.createIterator();
  // This cursor stands on 3 while the other one removes 1. If it remembered its place as index 2,
  // the removal would shift 3 to index 1, and stepping to index 3 would run past the end instead
  // of reaching 4.
  ASSERT_EQ(walker->enterChild(3), 0);
  ASSERT_EQ(it->enterChild(1), 0);
  ASSERT_EQ(it->removeCurrent(), 0);  // moves 3 to another position
  ASSERT_EQ(walker->nextSibling(), 0);
  EXPECT_EQ(walker->tag(), 4u);
}

TEST(MessageCopy, DuplicateIsIndependent) {
  auto original = sample();
  const std::string before = original->toXml();
  // Both flag values must give a full and independent copy.
  for (int flag : {0, 1}) {
    auto copy = original->duplicate(flag);
    EXPECT_EQ(copy->toXml(), before);
    auto it = copy->createIterator();
    ASSERT_EQ(it->enterChild(1307), 0);
    ASSERT_EQ(it->enterChild(6), 0);
    it->setString("changed");
    it->up();
    ASSERT_EQ(it->enterChild(9), 0);
    // The cursor is back on 1307 after the removal, so 77 is added there and the cursor moves onto
    // it.
    ASSERT_EQ(it->removeCurrent(), 0);
    it->addChild(77);
    // A value change, a removal and an append in the copy have all left the original as it was.
    EXPECT_EQ(original->toXml(), before);
    // Parent links of the copy point into the copy.
    ASSERT_EQ(it->up(), 0);
    // The addresses are compared because the contents could not tell the two trees apart here: a
    // parent link copied as it stood would lead to the 1307 of the original.
    EXPECT_EQ(&it->node(), copy->root().firstChild());
  }
}

TEST(MessageCopy, DuplicateKeepsTheSubtreeInItsOwnElements) {
  auto m = sample();
  auto copy = m->duplicate(0);
  const QORMessageNode* section = copy->root().child(1307);
  ASSERT_NE(section, nullptr);
  // Counting the children catches a copy that stops early, which the checks on a single child
  // would miss.
  ASSERT_EQ(section->childCount(), m->root().child(1307)->childCount());
  // child() returns the first match, so of the two elements tagged 9 this is the one that holds
  // "a".
  const QORMessageNode* realm = section->child(9);
  ASSERT_NE(realm, nullptr);
  EXPECT_EQ(realm->type(), "QORRealm");
  EXPECT_EQ(realm->parent(), section);
  EXPECT_EQ(realm->firstChild()->value(), "a");
  // Equal contents at a different address: the copy has its own element and does not share the one
  // in the source.
  EXPECT_NE(realm, m->root().child(1307)->child(9));
}

}  // namespace
