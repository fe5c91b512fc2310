// Tokens: the agent's token, the per-thread current token and the scope holder.
#include "framework/security/token.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

// Exercises the current token, which is kept per thread, and QORTokenHolder, which replaces it for
// one scope and puts the former token back on leaving. tokenOf() builds distinct tokens from SID
// text for the tests to compare. The fixture resets the current token around each test because the
// tests share a thread.
QORToken tokenOf(const char* sidText) {
  QORToken token;
  EXPECT_EQ(QORSID::fromString(sidText, &token.userSid), 0);
  token.name = QORAuthName(sidText, "testhost");
  return token;
}

// Each test starts from the empty token and leaves it so.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { QORToken::setCurrent(QORToken()); }
  void TearDown() override { QORToken::setCurrent(QORToken()); }
};

TEST_F(TokenTest, AgentTokenIsTheLocalSystemWithoutGroups) {
  const QORToken& agent = QORToken::getAgentToken();
  EXPECT_TRUE(agent.userSid.isWellKnownSID(4));
  EXPECT_TRUE(agent.groupSids.empty());
  // The same address twice: callers share one agent token.
  EXPECT_EQ(&agent, &QORToken::getAgentToken());
}

TEST_F(TokenTest, HoldersNestAndRestoreInOrder) {
  const QORToken user = tokenOf("S-1-22-1-1000");
  QORToken::setCurrent(user);
  {
    QORTokenHolder agent(QORToken::getAgentToken());
    EXPECT_EQ(QORToken::getCurrent(), QORToken::getAgentToken());
    {
      // The temporary is gone once this line ends, yet the token must still be current on the next
      // one, so it has to have been copied.
      QORTokenHolder other(tokenOf("S-1-22-1-1001"));
      EXPECT_EQ(QORToken::getCurrent(), tokenOf("S-1-22-1-1001"));
    }
    EXPECT_EQ(QORToken::getCurrent(), QORToken::getAgentToken());
  }
  EXPECT_EQ(QORToken::getCurrent(), user);
}

TEST_F(TokenTest, HolderRestoresWhenTheCodeUnderItThrows) {
  const QORToken user = tokenOf("S-1-22-1-1000");
  QORToken::setCurrent(user);
  EXPECT_THROW(
      {
        QORTokenHolder agent(QORToken::getAgentToken());
        ASSERT_EQ(QORToken::getCurrent(), QORToken::getAgentToken());
        throw std::runtime_error("back end failed");
      },
      std::runtime_error);
  // Stack unwinding destroyed the holder, which is what brought the token back.
  EXPECT_EQ(QORToken::getCurrent(), user);
}

TEST_F(TokenTest, HolderOfTheCurrentTokenItselfKeepsIt) {
  const QORToken user = tokenOf("S-1-22-1-1000");
  QORToken::setCurrent(user);
  {
    // The token being saved and the one being set are the same here; neither step may lose it.
    QORTokenHolder same(QORToken::getCurrent());
    EXPECT_EQ(QORToken::getCurrent(), user);
  }
  EXPECT_EQ(QORToken::getCurrent(), user);
}

TEST_F(TokenTest, EachThreadHasItsOwnCurrentToken) {
  QORToken::setCurrent(tokenOf("S-1-22-1-1000"));
  // Starts with a valid SID, so the invalid one found below proves that the new thread ran and saw
  // an empty token.
  QORToken seen = tokenOf("S-1-5-18");
  std::thread other([&seen] {
    seen = QORToken::getCurrent();
    QORToken::setCurrent(QORToken::getAgentToken());
  });
  // Joining first makes it safe to read seen, and ensures the other thread's setCurrent() has
  // already happened when this thread's token is checked.
  other.join();
  EXPECT_FALSE(seen.userSid.isValid());
  EXPECT_EQ(QORToken::getCurrent(), tokenOf("S-1-22-1-1000"));
}

}  // namespace
