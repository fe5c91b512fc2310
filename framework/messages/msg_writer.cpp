// Answer writers for each value type that replies carry.
#include "framework/messages/msg_writer.h"

#include "framework/messages/message_tags.h"
#include "framework/security/realm_codec.h"
#include "framework/base/result_codes.h"

QORMsgWriter::~QORMsgWriter() = default;

int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORToken& v) {
  return QORToken::Writer::write(it, tag, v);
}

int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORSID& v) {
  // A lookup that found nothing leaves its SID empty: its answer simply holds no SID, which is
  // not a failure of the answer.
  if (!v.isValid()) return qor_result::kOk;
  return QORSID::Writer::write(it, tag, v);
}

int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORGUID& v) {
  return QORGUID::Writer::write(it, tag, v);
}

int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORAuthName& v) {
  return QORAuthName::Writer::write(it, tag, v);
}

int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORPrincipalSet& v) {
  it.reserveChildren(v.size());
  int rc = 0;
  for (const auto& principal : v) {
    if (principal) rc |= QORSecurityPrincipal::Writer::write(it, tag, *principal);
  }
  return rc == qor_result::kOk ? qor_result::kOk : qor_result::kFailed;
}

// Every realm is written through its codec, so a reply lists directory realms with the same
// fields as the configuration and never with a password.
int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORRealmList& v) {
  it.addChild(tag);
  int rc = 0;
  for (const auto& realm : v) {
    if (!realm) continue;
    it.addChild(qor_tag::kRealm);
    if (QORRealmCodecs::write(it, *realm) == 0) {
      it.up();
    } else {
      // A half-written record would read back as a malformed realm: leave it out.
      it.removeCurrent();
      rc = qor_result::kFailed;
    }
  }
  it.up();
  return rc == qor_result::kOk ? qor_result::kOk : qor_result::kFailed;
}
