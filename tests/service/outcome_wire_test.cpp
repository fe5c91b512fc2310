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
}

TEST(OutcomeWire, BytesThatAreNoOutcomeAreRefused) {
  const std::string good = encodeOutcome(sample());
  std::string error;
  RequestOutcome out;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(decodeOutcome(good.substr(0, cut), &out, &error), -1) << "cut at " << cut;
  }
  EXPECT_EQ(decodeOutcome(good + "x", &out, &error), -1);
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
