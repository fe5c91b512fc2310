/*
 * Turns rows of failed-login counts into a message tree and back; writer and reader share the same
 * tags, so a layout change must be made in both.
 */
#include "host/faillock_answer.h"

#include "framework/messages/message_tags.h"

std::shared_ptr<QORMessage> faillockAnswer(const std::vector<FaillockRow>& rows,
                                           int64_t cleared) {
  auto message = std::make_shared<QORMessage>();
  QORMessageIterator it(message->root());
  it.addChild(qor_tag::kFaillockAnswer);
  for (const FaillockRow& row : rows) {
    it.addChild(qor_tag::kFaillockEntry);
    it.writeString(qor_tag::kFaillockName, row.name);
    it.writeString(qor_tag::kFaillockRealm, row.realm);
    it.writeInt(qor_tag::kFaillockFailures, row.failures);
    it.writeInt(qor_tag::kFaillockLockedFor, row.lockedForSeconds);
    it.up();
  }
  it.up();
  // The iterator is back at the root here, so the cleared count becomes a sibling of the answer
  // element, where the reader, which rejects foreign children, never meets it. A reset that
  // cleared 0 still writes it; -1 leaves it out.
  if (cleared >= 0) it.writeInt(qor_tag::kFaillockCleared, cleared);
  return message;
}

// An answer without entries reads as true with no rows. On false, rows read before the bad entry
// remain.
bool readFaillockAnswer(const QORMessageNode& answer, std::vector<FaillockRow>* rows) {
  rows->clear();
  for (const QORMessageNode* e = answer.firstChild(); e != nullptr; e = e->nextSibling()) {
    if (e->tag() != qor_tag::kFaillockEntry) return false;
    QORMessageIterator it(const_cast<QORMessageNode&>(*e));
    FaillockRow row;
    if (it.readString(qor_tag::kFaillockName, &row.name) != 0 ||
        it.readString(qor_tag::kFaillockRealm, &row.realm) != 0 ||
        it.readInt(qor_tag::kFaillockFailures, &row.failures) != 0 ||
        it.readInt(qor_tag::kFaillockLockedFor, &row.lockedForSeconds) != 0) {
      return false;
    }
    rows->push_back(std::move(row));
  }
  return true;
}
