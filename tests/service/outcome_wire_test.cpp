// The outcome form between the service and qorauth: what goes in comes out whole, byte for
// byte (texts that are not UTF-8 and control characters included), and bytes that are not an
// outcome are refused, never read past their end.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/messages/message.h"
#include "host/outcome_wire.h"

namespace {

RequestOutcome sample() {
  RequestOutcome outcome;
  outcome.result = 414;
  outcome.refusedRight = 45;
  outcome.usageError = "";
  outcome.reply.message = "bad \xff byte and \x1b[31m escape";
  outcome.reply.notice.state = "graceLogins";
  outcome.reply.notice.text = "2 grace logins left";
  outcome.reply.notice.graceLoginsLeft = 2;
  outcome.reply.answered = true;
  outcome.reply.answer = std::make_shared<QORMessage>();
  auto it = outcome.reply.answer->createIterator();
  it->addChild(1060);
  it->writeString(1040, std::string("na\0me", 5));
  it->writeBytes(1061, std::string("\x01\x02\x00\xff", 4));
  it->addChild(1062);
  it->writeInt(1063, -7);
  return outcome;
}

TEST(OutcomeWire, WhatGoesInComesOutWhole) {
  const RequestOutcome in = sample();
  RequestOutcome out;
  std::string error;
  ASSERT_EQ(decodeOutcome(encodeOutcome(in), &out, &error), 0) << error;
  EXPECT_EQ(out.result, in.result);
  EXPECT_EQ(out.refusedRight, in.refusedRight);
  EXPECT_EQ(out.reply.message, in.reply.message);
  EXPECT_EQ(out.reply.notice.state, in.reply.notice.state);
  EXPECT_EQ(out.reply.notice.text, in.reply.notice.text);
  EXPECT_EQ(out.reply.notice.graceLoginsLeft, 2);
  EXPECT_EQ(out.reply.notice.secondsBeforeExpiry, -1);
  ASSERT_TRUE(out.reply.answered && out.reply.answer);
  EXPECT_EQ(out.reply.answer->toXml(), in.reply.answer->toXml());
  EXPECT_EQ(encodeOutcome(out), encodeOutcome(in));

  RequestOutcome usage;
  usage.result = -1;
  usage.usageError = "users: --attrs: 'bogus' is no attribute";
  ASSERT_EQ(decodeOutcome(encodeOutcome(usage), &out, &error), 0);
  EXPECT_EQ(out.usageError, usage.usageError);
  EXPECT_FALSE(out.reply.answered);

  // The note of an answer from the service's cache, whose age may pass 32 bits.
  RequestOutcome noted = sample();
  noted.cache = {true, true, false, (int64_t{1} << 33) + 5};
  ASSERT_EQ(decodeOutcome(encodeOutcome(noted), &out, &error), 0) << error;
  EXPECT_TRUE(out.cache.offline);
  EXPECT_TRUE(out.cache.offlineLogin);
  EXPECT_FALSE(out.cache.incomplete);
  EXPECT_EQ(out.cache.ageSeconds, noted.cache.ageSeconds);
  ASSERT_EQ(decodeOutcome(encodeOutcome(in), &out, &error), 0);
  EXPECT_FALSE(out.cache.offline);
}

TEST(OutcomeWire, BytesThatAreNoOutcomeAreRefused) {
  const std::string good = encodeOutcome(sample());
  std::string error;
  RequestOutcome out;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(decodeOutcome(good.substr(0, cut), &out, &error), -1) << "cut at " << cut;
  }
  EXPECT_EQ(decodeOutcome(good + "x", &out, &error), -1);
  RequestOutcome withNote = sample();
  withNote.cache.offline = true;
  const std::string noted = encodeOutcome(withNote);
  for (size_t cut = good.size() + 1; cut < noted.size(); ++cut) {
    EXPECT_EQ(decodeOutcome(noted.substr(0, cut), &out, &error), -1) << "note cut at " << cut;
  }
  std::string notOffline = noted;
  notOffline[good.size() + 1] = '\0';  // a note that says nothing
  EXPECT_EQ(decodeOutcome(notOffline, &out, &error), -1);
  std::string wrongMagic = good;
  wrongMagic[0] = 'X';
  EXPECT_EQ(decodeOutcome(wrongMagic, &out, &error), -1);

  // A child count far beyond what the bytes hold, and a nesting past any message's.
  RequestOutcome bare = sample();
  bare.reply.answered = false;
  std::string header = encodeOutcome(bare);
  header.back() = '\1';
  std::string huge = header + std::string("\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xff\x7f", 16);
  EXPECT_EQ(decodeOutcome(huge, &out, &error), -1);
  std::string deep = header;
  for (int i = 0; i < 300; ++i) deep += std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 16);
  EXPECT_EQ(decodeOutcome(deep, &out, &error), -1);
  EXPECT_NE(error.find("not a request outcome"), std::string::npos);
}

}  // namespace

namespace {

// A batch of one principal element named `name`.
std::unique_ptr<QORMessage> batchOf(const std::string& name) {
  auto batch = std::make_unique<QORMessage>();
  auto it = batch->createIterator();
  it->addChild(1025);
  it->writeString(1040, name);
  return batch;
}

// A listing's frames arrive in pieces of any size: each batch is handed on once it is whole,
// in order, and the end's outcome closes them.
TEST(OutcomeWire, StreamFramesComeOutWholeWhereverTheBytesAreCut) {
  std::string wire;
  for (const char* name : {"first", "second", "third"}) wire += encodeBatchFrame(*batchOf(name));
  wire += encodeEndFrame(sample());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, wire.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> seen;
    auto batch = [&](const QORMessage& m) {
      seen.push_back(std::string(m.root().firstChild()->firstChild()->value()));
      return 0;
    };
    std::string pending, error;
    RequestOutcome end;
    bool ended = false;
    for (size_t at = 0; at < wire.size(); at += piece) {
      pending += wire.substr(at, piece);
      ASSERT_EQ(0, takeFrames(&pending, batch, &end, &ended, &error)) << error;
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), seen);
    EXPECT_EQ(414, end.result);
  }
}

TEST(OutcomeWire, BytesThatAreNoStreamOfFramesAreRefused) {
  const std::string good = encodeBatchFrame(*batchOf("x"));
  const std::string end = encodeEndFrame(sample());
  std::string huge = good;
  huge[4] = '\x7f';  // a length far past the most a frame may take
  std::string unknownKind = good;
  unknownKind[0] = 'Z';
  std::string badContent = good;
  badContent[5] = 'X';  // the outcome's magic
  for (const std::string& bytes : {huge, unknownKind, badContent, end + good}) {
    std::string pending = bytes, error;
    RequestOutcome out;
    bool ended = false;
    EXPECT_EQ(-1, takeFrames(&pending, [](const QORMessage&) { return 0; }, &out, &ended, &error));
    EXPECT_FALSE(error.empty());
  }
  // A reader that refuses a batch stops the stream.
  std::string pending = good, error;
  RequestOutcome out;
  bool ended = false;
  EXPECT_EQ(-1, takeFrames(&pending, [](const QORMessage&) { return 1; }, &out, &ended, &error));
}

}  // namespace
