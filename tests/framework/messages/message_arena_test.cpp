// What messages cost: the work of cursor moves over many siblings, counted in steps, and the
// heap blocks of a large message, counted by this program's own operator new.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/base/export.h"
#include "framework/messages/message.h"

// The replaced operators below pair malloc with free, which GCC's check cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

size_t allocations = 0;
size_t releases = 0;

}  // namespace

// The libraries must reach the replacements, so they are exported whatever <new> declares: clang
// declares no sized delete without -fsized-deallocation, and a definition of one without a
// declaration took the build's hidden visibility, so the libraries' sized deletes went past it.
QOR_VISIBLE void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
QOR_VISIBLE void operator delete(void* p) noexcept {
  if (p != nullptr) ++releases;
  std::free(p);
}
QOR_VISIBLE void operator delete(void* p, std::size_t) noexcept {
  if (p != nullptr) ++releases;
  std::free(p);
}
// Arenas ask their upstream for aligned blocks.
QOR_VISIBLE void* operator new(std::size_t size, std::align_val_t align) {
  ++allocations;
  const size_t alignment = static_cast<size_t>(align);
  if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment))
    return p;
  throw std::bad_alloc();
}
QOR_VISIBLE void operator delete(void* p, std::align_val_t) noexcept {
  if (p != nullptr) ++releases;
  std::free(p);
}
QOR_VISIBLE void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  if (p != nullptr) ++releases;
  std::free(p);
}

namespace {

constexpr size_t kSiblings = 100000;

// kSiblings children 5, each holding a 6 and a 7, every tenth also an 8.
std::unique_ptr<QORMessage> wideMessage() {
  auto m = std::make_unique<QORMessage>();
  QORMessageIterator it(m->root());
  for (size_t i = 0; i < kSiblings; ++i) {
    it.addChild(5);
    it.writeString(6, "name" + std::to_string(i));
    it.writeInt(7, static_cast<int64_t>(i));
    if (i % 10 == 0) it.writeString(8, "extra");
    it.up();
  }
  return m;
}

// The walk of a reader that reads each child through the same cursor and moves on from where
// the read left it: the pattern that once rescanned the siblings at every step.
TEST(MessageWalk, NextSiblingCostsOneStepWhateverCameBefore) {
  auto m = wideMessage();
  QORMessageIterator it(m->root());
  ASSERT_EQ(it.enterFirstChildTagged(5), 0);
  size_t seen = 0;
  std::string text;
  do {
    ASSERT_EQ(it.readString(6, &text), 0);
    if (it.enterChild(8) == 0) it.up();  // in and out again: the cursor's hint, if any, is lost
    ++seen;
  } while (it.nextSiblingTagged(5) == 0);
  EXPECT_EQ(seen, kSiblings);
  // One step onto each sibling, up to three into each one's children.
  EXPECT_LE(it.steps(), 4 * kSiblings);

  QORMessageIterator plain(m->root());
  ASSERT_EQ(plain.enterFirstChild(), 0);
  QORMessageIterator copy = plain;
  while (copy.nextSibling() == 0) {
    copy.up();
    copy.enterFirstChild();
    plain.nextSibling();
    copy = plain;
  }
  EXPECT_EQ(plain.steps(), kSiblings);
}

TEST(MessageArena, ALargeMessageTakesAndGivesBackAFewBlocks) {
  constexpr size_t kElements = 300000;
  const std::string longValue(40, 'x');  // beyond what an element holds inline
  const std::string name = "attributeName";
  const size_t allocatedBefore = allocations;
  auto m = std::make_unique<QORMessage>();
  {
    QORMessageIterator it(m->root());
    for (size_t i = 0; i < kElements / 3; ++i) {
      it.addChild(1066);
      it.setTypeName(name);
      it.writeBytes(1067, longValue);
      it.writeString(1040, "short");
      it.up();
    }
  }
  const size_t taken = allocations - allocatedBefore;
  EXPECT_LT(taken, 64u);
  const size_t releasedBefore = releases;
  m.reset();
  EXPECT_EQ(releases - releasedBefore, taken);
}

// Sibling links after removing the first, a middle and the last child, and after inserting
// next to the last one: both walking and appending must still see the right order.
TEST(MessageEdit, RemovingAndInsertingKeepsTheSiblingOrder) {
  struct Case {
    const char* what;
    int removeTag;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"first", 1, {2, 3, 9}},
      {"middle", 2, {1, 3, 9}},
      {"last", 3, {1, 2, 9}},
  };
  for (const Case& c : cases) {
    QORMessage m;
    QORMessageIterator it(m.root());
    for (uint32_t tag : {1, 2, 3}) {
      it.addChild(tag);
      it.up();
    }
    ASSERT_EQ(it.enterChild(static_cast<uint32_t>(c.removeTag)), 0);
    ASSERT_EQ(it.removeCurrent(), 0);
    it.addChild(9);
    it.up();
    std::vector<uint32_t> tags;
    for (const QORMessageNode* n = m.root().firstChild(); n; n = n->nextSibling())
      tags.push_back(n->tag());
    EXPECT_EQ(tags, c.expected) << c.what;
  }

  QORMessage m;
  QORMessageIterator it(m.root());
  it.addChild(1);
  ASSERT_EQ(it.addSibling(2), 0);  // after the last child: later appends follow it
  it.up();
  it.addChild(3);
  it.up();
  ASSERT_EQ(it.enterChild(1), 0);
  ASSERT_EQ(it.addSibling(4), 0);
  it.up();
  std::vector<uint32_t> tags;
  for (const QORMessageNode* n = m.root().firstChild(); n; n = n->nextSibling())
    tags.push_back(n->tag());
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 4, 2, 3}));
  EXPECT_EQ(it.addSibling(5), -1);  // the root has no siblings
}

// Elements sit in chunks and link to each other by chunk and slot: relatives in other chunks
// than their own must link, unlink and name their types as those of the first chunk do, also
// after the message has been cleared and grown again.
TEST(MessageArena, ElementsAcrossChunksLinkAndUnlinkAsInTheFirst) {
  constexpr uint32_t kChildren = 5000;  // several chunks
  QORMessage m;
  for (int round = 0; round < 2; ++round) {
    QORMessageIterator it(m.root());
    for (uint32_t i = 0; i < kChildren; ++i) {
      it.addChild(i);
      it.setTypeName("type" + std::to_string(i % 7));
      it.writeString(1, "value number " + std::to_string(i));  // beyond inline
      it.up();
    }
    for (uint32_t removed : {0u, kChildren / 2, kChildren - 1}) {
      ASSERT_EQ(it.enterChild(removed), 0);
      ASSERT_EQ(it.removeCurrent(), 0);
    }
    uint32_t expected = 1;
    for (const QORMessageNode* n = m.root().firstChild(); n; n = n->nextSibling(), ++expected) {
      if (expected == kChildren / 2) ++expected;
      ASSERT_EQ(n->tag(), expected);
      ASSERT_EQ(n->parent(), &m.root());
      ASSERT_EQ(n->type(), "type" + std::to_string(expected % 7));
      ASSERT_EQ(n->firstChild()->value(), "value number " + std::to_string(expected));
      ASSERT_EQ(n->firstChild()->parent(), n);
    }
    EXPECT_EQ(expected, kChildren - 1);
    it.addChild(kChildren);  // appended after the removed last one
    EXPECT_EQ(m.root().childCount(), kChildren - 2);
    m.clear();
  }
}

TEST(MessageArena, ClearedMessageIsAsNewAndReusable) {
  auto m = wideMessage();
  m->clear();
  EXPECT_EQ(m->root().firstChild(), nullptr);
  QORMessageIterator it(m->root());
  it.addChild(1);
  it.setValue("guid", "00000000-0000-0000-0000-000000000010");
  it.setTypeName("QORRealm");
  EXPECT_EQ(it.typeText(), "QORRealm");
  EXPECT_EQ(it.valueText(), "00000000-0000-0000-0000-000000000010");
  EXPECT_EQ(m->duplicate(0)->toXml(), m->toXml());
}

}  // namespace
