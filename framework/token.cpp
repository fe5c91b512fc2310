// Tokens: the agent's own, the per-thread current one, and the scope holder.
#include "framework/token.h"

#include "framework/message.h"
#include "framework/message_tags.h"

namespace {

// Each client call runs on its own thread's token; nothing is shared between threads.
QORToken& currentToken() {
  thread_local QORToken current;
  return current;
}

QORToken makeAgentToken() {
  QORToken token;
  token.userSid = QORSID::createWellKnownSID(4);
  return token;
}

}  // namespace

const QORToken& QORToken::getAgentToken() {
  static const QORToken agent = makeAgentToken();
  return agent;
}

const QORToken& QORToken::getCurrent() { return currentToken(); }

void QORToken::setCurrent(const QORToken& token) {
  QORToken& current = currentToken();
  if (&current != &token) current = token;
}

int QORToken::Writer::write(QORMessageIterator& it, uint32_t tag, const QORToken& value) {
  it.addChild(tag);
  int rc = 0;
  // An empty token (a failed authentication) has no user SID to write.
  if (value.userSid.isValid()) rc |= QORSID::Writer::write(it, qor_tag::kTokenUserSid, value.userSid);
  it.addChild(qor_tag::kTokenGroupSids);
  for (const QORSID& group : value.groupSids) {
    rc |= QORSID::Writer::write(it, qor_tag::kTokenGroupSid, group);
  }
  it.up();
  rc |= QORAuthName::Writer::write(it, qor_tag::kTokenName, value.name);
  it.up();
  return rc == 0 ? 0 : -1;
}

// The copy is taken before the switch, so the holder also works when `token` is the current
// token itself.
QORTokenHolder::QORTokenHolder(const QORToken& token) : previous_(QORToken::getCurrent()) {
  QORToken::setCurrent(token);
}

QORTokenHolder::~QORTokenHolder() { QORToken::setCurrent(previous_); }
