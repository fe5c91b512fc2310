// Realm codecs: every element of a decoded message is offered to the realm parsers; a record
// they accept writes back into an element that parses to a record of the same content.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/messages/message.h"
#include "framework/security/realm.h"
#include "framework/security/realm_codec.h"

namespace {

bool sameRealm(const QORRealm& a, const QORRealm& b) {
  if (a.id != b.id || a.type != b.type || a.name != b.name || a.builtin != b.builtin) return false;
  auto* da = dynamic_cast<const QORDirRealm*>(&a);
  auto* db = dynamic_cast<const QORDirRealm*>(&b);
  if ((da == nullptr) != (db == nullptr)) return false;
  if (da == nullptr) return true;
  return da->directory == db->directory && da->directoryNumber == db->directoryNumber &&
         da->credentials.login == db->credentials.login && da->ownId == db->ownId;
}

void checkRoundTrip(const QORRealm& record) {
  QORMessage out;
  auto it = out.createIterator();
  it->addChild(1957);
  if (QORRealmCodecs::write(*it, record) != 0) abort();
  boost::shared_ptr<QORRealm> back;
  if (QORRealmCodecs::parse(*it, &back) != 0 || !back || !sameRealm(record, *back)) abort();
}

void visit(QORMessageIterator& it, int depth) {
  boost::shared_ptr<QORRealm> record;
  if (QORRealmCodecs::parse(it, &record) == 0 && record) checkRoundTrip(*record);
  if (depth > 64 || it.enterFirstChild() != 0) return;
  do {
    visit(it, depth + 1);
  } while (it.nextSibling() == 0);
  it.up();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<QORMessage> message;
  if (QORMessage::loadFromXml(std::string(reinterpret_cast<const char*>(data), size), &message) != 0) {
    return 0;
  }
  auto it = message->createIterator();
  visit(*it, 0);
  return 0;
}
