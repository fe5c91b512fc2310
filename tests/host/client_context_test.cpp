// The client context that a thread gets for each request: what one client leaves must never
// reach the next one that the same thread serves (the agent service's workers serve many).
#include <gtest/gtest.h>

#include "framework/base/result_codes.h"
#include "framework/requests/access_checker.h"
#include "framework/security/token.h"
#include "host/client_context.h"

namespace {

ClientIdentity user(uid_t uid) {
  ClientIdentity client;
  client.uid = uid;
  client.name = "user" + std::to_string(uid);
  client.groupIds = {100};
  return client;
}

TEST(ClientContext, NothingOfTheLastClientStaysForTheNext) {
  QORAccessChecker& checker = QORAccessChecker::getClientContext();
  applyClientContext(user(1000), {45});
  EXPECT_EQ(checker.accessCheck(45), qor_result::kOk);
  EXPECT_EQ(checker.accessCheck(14), qor_result::kAccessDenied);
  EXPECT_EQ(checker.lastRefusedRight(), 14);

  ClientIdentity root;
  applyClientContext(root, {});
  EXPECT_EQ(checker.lastRefusedRight(), 0);
  EXPECT_EQ(checker.accessCheck(14), qor_result::kOk);
  EXPECT_EQ(QORToken::getCurrent(), QORToken::getAgentToken());

  applyClientContext(user(1001), {});
  EXPECT_EQ(checker.accessCheck(45), qor_result::kAccessDenied);
  EXPECT_FALSE(QORToken::getCurrent() == QORToken::getAgentToken());
}

}  // namespace
