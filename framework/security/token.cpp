// Tokens: the agent's own, the per-thread current one, and the scope holder.
#include "framework/security/token.h"

#include <memory>
#include <utility>

#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"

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

int QORToken::Reader::read(const QORMessageIterator& it, QORToken* out) {
  if (out == nullptr) return -1;
  QORToken parsed;
  std::unique_ptr<QORMessageIterator> at = it.clone();
  if (at->enterChild(qor_tag::kTokenUserSid) != 0 ||
      QORSID::Reader::read(*at, &parsed.userSid) != 0 || !parsed.userSid.isValid()) {
    return -1;
  }
  at = it.clone();
  if (at->enterChild(qor_tag::kTokenGroupSids) == 0) {
    for (int moved = at->enterFirstChild(); moved == 0; moved = at->nextSibling()) {
      QORSID group;
      if (at->tag() != qor_tag::kTokenGroupSid || QORSID::Reader::read(*at, &group) != 0) {
        return -1;
      }
      parsed.groupSids.insert(group);
    }
  }
  at = it.clone();
  if (at->enterChild(qor_tag::kTokenName) != 0 ||
      QORAuthName::Reader::read(*at, &parsed.name) != 0) {
    return -1;
  }
  *out = std::move(parsed);
  return 0;
}

// Every command switches to the agent's token and back: the caller's token is moved aside and
// moved back rather than copied twice, so that a token with many groups costs nothing extra.
// When `token` is the current token itself there is nothing to switch, and moving it aside
// would empty what is about to be copied: a plain copy keeps it.
QORTokenHolder::QORTokenHolder(const QORToken& token) {
  QORToken& current = currentToken();
  if (&current == &token) {
    previous_ = token;
    return;
  }
  previous_ = std::move(current);
  try {
    current = token;
  } catch (...) {
    // The destructor of a holder whose constructor failed never runs: restore here.
    current = std::move(previous_);
    throw;
  }
}

QORTokenHolder::~QORTokenHolder() { currentToken() = std::move(previous_); }
