// Answer writers: the request machinery hands each command's answer writer the reply message
// when the command ends. A writer reads its value when it writes, not when it is made, so the
// answer carries what the operation left in its output.
//
// Threads: a writer is used by the thread of the command that owns it.
#pragma once

#include <cstdint>

#include "framework/security/auth_name.h"
#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/messages/message.h"
#include "framework/security/realm.h"
#include "framework/security/security_principal.h"
#include "framework/security/sid.h"
#include "framework/security/token.h"

class QOR_FRAMEWORK_API QORMsgWriter {
 public:
  virtual ~QORMsgWriter();
  // Writes the answer at the cursor (the reply's root); 0 on success.
  virtual int write(QORMessageIterator& it) = 0;
};

// Writing one value under a tag, for every value type that answers carry.
QOR_FRAMEWORK_API int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORToken& v);
QOR_FRAMEWORK_API int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORSID& v);
QOR_FRAMEWORK_API int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORGUID& v);
QOR_FRAMEWORK_API int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORAuthName& v);
// One element `tag` per principal, in the set's order.
QOR_FRAMEWORK_API int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORPrincipalSet& v);
// One element `tag` (1960) holding one 1957 element per realm, each written by its realm codec.
QOR_FRAMEWORK_API int qorWriteValue(QORMessageIterator& it, uint32_t tag, const QORRealmList& v);

// The typed writer: points at an output value (not owned; it must outlive the command) and
// writes it under its tag with qorWriteValue.
template <class T>
class QORMsgWriterData : public QORMsgWriter {
 public:
  QORMsgWriterData(const T* value, uint32_t tag) : value_(value), tag_(tag) {}
  int write(QORMessageIterator& it) override {
    return value_ == nullptr ? -1 : qorWriteValue(it, tag_, *value_);
  }

 private:
  const T* value_;
  uint32_t tag_;
};
