// Command framing: replies per command, answers whatever the result, last error data, and the
// client's rights.
#include "framework/requests/request_local.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/requests/access_checker.h"
#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/requests/request_error.h"

namespace {

// Writes one string element; fails afterwards when asked to.
class TextWriter : public QORMsgWriter {
 public:
  TextWriter(uint32_t tag, std::string text, bool failing = false)
      : tag_(tag), text_(std::move(text)), failing_(failing) {}
  // The element is written before the failure is reported, so a failing writer has already added
  // to the answer and has also replaced the thread's error message.
  int write(QORMessageIterator& it) override {
    it.writeString(tag_, text_);
    if (failing_) {
      setErrorMessage("writer broke");
      return -1;
    }
    return 0;
  }

 private:
  uint32_t tag_;
  std::string text_;
  bool failing_;
};

// Returns a unique_ptr because endCommandWithAnswer takes the writer over; each command needs a
// new one.
std::unique_ptr<QORMsgWriter> writer(uint32_t tag, const std::string& text, bool failing = false) {
  return std::make_unique<TextWriter>(tag, text, failing);
}

std::vector<uint32_t> topTags(const QORMessage& m) {
  std::vector<uint32_t> tags;
  for (const QORMessageNode* c = m.root().firstChild(); c; c = c->nextSibling())
    tags.push_back(c->tag());
  return tags;
}

TEST(RequestLocal, AnswerIsWrittenWhateverTheResult) {
  QORRequestLocal request(nullptr);
  // One request runs three commands in turn, with a zero, a negative and a positive result, so
  // nothing from one reply may show in the next.
  for (int code : {0, -5, 414}) {
    SCOPED_TRACE(code);
    request.beginCommand();
    if (code != 0) setErrorMessage("failed with %d", code);
    // The text in the error data is empty, so the reply takes the current error message: code -5
    // gives "failed with -5".
    EXPECT_EQ(request.endCommandWithAnswer(writer(1944, "token"), QORRequestErrorData(code, "")),
              code);
    const QORRequestReply& reply = request.getLastReply();
    EXPECT_EQ(reply.result, code);
    EXPECT_TRUE(reply.answered);
    ASSERT_TRUE(reply.answer);
    std::string s;
    EXPECT_EQ(reply.answer->createIterator()->readString(1944, &s), 0);
    EXPECT_EQ(s, "token");
    EXPECT_EQ(reply.message, code != 0 ? "failed with " + std::to_string(code) : "");
    EXPECT_EQ(getLastErrorData().getCode(), code);
    EXPECT_EQ(getLastErrorData().getText(), reply.message);
  }
  EXPECT_EQ(request.commandDepth(), 0);
}

TEST(RequestLocal, ErrorDataTextWinsOverTheCurrentMessage) {
  QORRequestLocal request(nullptr);
  request.beginCommand();
  setErrorMessage("current");
  EXPECT_EQ(request.endCommand(QORRequestErrorData(-7, "own text")), -7);
  EXPECT_EQ(request.getLastReply().message, "own text");
  EXPECT_EQ(getLastErrorData().getText(), "own text");
  EXPECT_FALSE(request.getLastReply().answered);
  // Without a writer the reply still has a message, but an empty one. The answered flag is what
  // tells this apart from an answer.
  EXPECT_EQ(request.getLastReply().answer->root().firstChild(), nullptr);
}

TEST(RequestLocal, OutermostBeginClearsTheErrorMessageNestedDoesNot) {
  QORRequestLocal request(nullptr);
  setErrorMessage("left over");
  request.beginCommand();
  EXPECT_EQ(getErrorMessage(), "");
  setErrorMessage("set by the outer operation");
  // At depth 1 already, so this begin keeps the message. Clearing it would lose the outer
  // operation's reason as soon as it called another command.
  request.beginCommand();
  EXPECT_EQ(getErrorMessage(), "set by the outer operation");
  // One end for each begin, the inner first, to bring the depth back to 0.
  request.endCommand(QORRequestErrorData(0, ""));
  request.endCommand(QORRequestErrorData(0, ""));
}

TEST(RequestLocal, NestedCommandsKeepSeparateReplies) {
  QORRequestLocal request(nullptr);
  request.beginCommand();
  EXPECT_EQ(request.commandDepth(), 1);
  request.beginCommand();
  EXPECT_EQ(request.commandDepth(), 2);
  setErrorMessage("inner failed");
  EXPECT_EQ(request.endCommandWithAnswer(writer(2045, "inner"), QORRequestErrorData(-2, "")), -2);
  // The inner end sets the last error data but is not the host's reply.
  EXPECT_EQ(getLastErrorData().getCode(), -2);
  EXPECT_EQ(getLastErrorData().getText(), "inner failed");
  // No outermost command has ended on this request yet, so there is no reply to show. Ending a
  // nested command changes the last error data only.
  EXPECT_FALSE(request.getLastReply().answer);
  EXPECT_EQ(request.commandDepth(), 1);

  EXPECT_EQ(request.endCommandWithAnswer(writer(1944, "outer"), QORRequestErrorData(0, "")), 0);
  const QORRequestReply& reply = request.getLastReply();
  EXPECT_EQ(reply.result, 0);
  // A result of 0 gives an empty text, although the inner command set "inner failed" on the same
  // thread.
  EXPECT_EQ(reply.message, "");
  EXPECT_EQ(topTags(*reply.answer), std::vector<uint32_t>{1944});  // no trace of 2045
  EXPECT_EQ(getLastErrorData().getCode(), 0);
  EXPECT_EQ(getLastErrorData().getText(), "");

  // The next outermost command gets a fresh reply; the host's earlier one stays as it was.
  auto earlier = reply.answer;
  request.beginCommand();
  request.endCommandWithAnswer(writer(1911, "sid"), QORRequestErrorData(0, ""));
  EXPECT_EQ(topTags(*request.getLastReply().answer), std::vector<uint32_t>{1911});
  EXPECT_EQ(topTags(*earlier), std::vector<uint32_t>{1944});
}

// Replies are reused once nobody reads them: one the host still holds must stay as it was, and
// a reused one must start empty.
TEST(RequestLocal, LaterCommandsLeaveAHeldReplyAloneAndStartEmpty) {
  QORRequestLocal request(nullptr);
  request.beginCommand();
  request.endCommandWithAnswer(writer(1944, "kept"), QORRequestErrorData(0, ""));
  // This copy marks the reply as still in use. Without it the request would be free to reuse the
  // message for one of the commands below.
  const std::shared_ptr<QORMessage> held = request.getLastReply().answer;
  // Commands with and without an answer alternate, writing tags 2000 and 2002. The empty ones in
  // between would show anything left over in a reused message.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    request.beginCommand();
    if (i % 2 == 0) {
      request.endCommandWithAnswer(writer(2000 + i, "next"), QORRequestErrorData(0, ""));
      EXPECT_EQ(topTags(*request.getLastReply().answer), std::vector<uint32_t>{2000u + i});
    } else {
      request.endCommand(QORRequestErrorData(0, ""));
      EXPECT_EQ(request.getLastReply().answer->root().firstChild(), nullptr);
    }
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(topTags(*held), std::vector<uint32_t>{1944});
  std::string s;
  QORMessageIterator it(held->root());
  EXPECT_EQ(it.readString(1944, &s), 0);
  EXPECT_EQ(s, "kept");
}

TEST(RequestLocal, FailingWriterIsLoggedAndKeepsTheOperationsText) {
  std::vector<std::string> lines;
  // The sink captures a local vector by reference, so the previous one is put back before the
  // first ASSERT. An early return would otherwise leave the logger writing to a dead vector.
  auto previous = Logger::setSink([&](const std::string& l) { lines.push_back(l); });
  QORRequestLocal request(nullptr);
  request.beginCommand();
  setErrorMessage("operation's reason");
  EXPECT_EQ(request.endCommandWithAnswer(writer(1, "x", true), QORRequestErrorData(-5, "")), -5);
  Logger::setSink(previous);
  // The writer set its own message after the operation did, yet the reply has the operation's. The
  // writer's text goes to the log alone.
  EXPECT_EQ(request.getLastReply().message, "operation's reason");
  // A writer that fails still counts as an answer; only a missing one does not.
  EXPECT_TRUE(request.getLastReply().answered);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("writer broke"), std::string::npos);

  // A null writer is no answer.
  request.beginCommand();
  EXPECT_EQ(request.endCommandWithAnswer(nullptr, QORRequestErrorData(0, "")), 0);
  EXPECT_FALSE(request.getLastReply().answered);
}

TEST(RequestLocal, EndWithoutBeginIsAContractFaultNotACrash) {
  std::vector<std::string> lines;
  auto previous = Logger::setSink([&](const std::string& l) { lines.push_back(l); });
  QORRequestLocal request(nullptr);
  EXPECT_EQ(request.endCommand(QORRequestErrorData(-1, "x")), -1);
  Logger::setSink(previous);
  // The depth stays at 0 and does not go negative, so the next begin is again an outermost one.
  EXPECT_EQ(request.commandDepth(), 0);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(lines[0].rfind("assertion failed: ", 0), 0u) << lines[0];
}

TEST(AccessChecker, RightsByNumberPerThread) {
  QORAccessChecker& checker = QORAccessChecker::getClientContext();
  // Granting everything would let the refusal of 14 below pass, so it is switched off before
  // single rights are set.
  checker.grantAll(false);
  checker.setRights({13, 47});
  EXPECT_EQ(checker.accessCheck(47), 0);
  EXPECT_EQ(checker.accessCheck(14), 414);
  EXPECT_EQ(checker.lastRefusedRight(), 14);
  // Neither of the results seen here, so a check that did not run would show.
  int otherThread = -1;
  std::thread([&] { otherThread = QORAccessChecker::getClientContext().accessCheck(47); }).join();
  EXPECT_EQ(otherThread, 414);  // another client holds nothing
  checker.grantAll(true);
  EXPECT_EQ(checker.accessCheck(46), 0);
  // The context belongs to the thread, not to this test, so its rights are taken away again for
  // the tests that follow.
  checker.grantAll(false);
  checker.setRights({});
}

TEST(ErrorState, PerThread) {
  setErrorMessage("mine");
  setLastErrorData(QORRequestErrorData(-9, "mine too"));
  // Both start as "?", so an empty string afterwards can only have been read by the other thread.
  // The checks wait for join(), which makes reading them here free of a race.
  std::string seen = "?";
  std::string seenData = "?";
  std::thread([&] {
    seen = getErrorMessage();
    seenData = getLastErrorData().getText();
  }).join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(seenData, "");
  EXPECT_EQ(getErrorMessage(), "mine");
}

}  // namespace
