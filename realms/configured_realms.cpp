#include "realms/configured_realms.h"

#include <mutex>
#include <typeinfo>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm_codec.h"

namespace {

// The parser chosen by the element's type name, else the default one; empty when neither.
QORRealmCodecs::CodecPtr parserFor(const QORMessageIterator& it) {
  std::string typeName;
  if (it.typeName(&typeName) == 0) {
    auto& byName = QORRealmCodecs::factories();
    auto found = byName.find(typeName);
    if (found != byName.end() && found->second) return found->second;
  }
  return QORRealmCodecs::defaultFactory();
}

// One 1957 element into a record; a parser that yields no record fails the element too, so no
// empty pointer ever enters the realm list.
[[nodiscard]] int parseRealmElement(const QORMessageIterator& it,
                                    boost::shared_ptr<QORRealm>* out) {
  QORRealmCodecs::CodecPtr parser = parserFor(it);
  if (!parser) return qor_result::kFailed;
  boost::shared_ptr<QORRealm> record;
  if (parser->parse(it, &record) != 0 || !record) return qor_result::kFailed;
  *out = std::move(record);
  return qor_result::kOk;
}

// With the cursor on 1021. One unreadable 1957 element fails the whole read.
[[nodiscard]] bool readRealmList(QORMessageIterator& it, QORRealmList* out) {
  if (it.enterChild(qor_tag::kRealmList) != 0) return false;
  if (it.enterFirstChildTagged(qor_tag::kRealm) != 0) return true;
  do {
    boost::shared_ptr<QORRealm> record;
    if (parseRealmElement(it, &record) != 0) return false;
    out->push_back(std::move(record));
  } while (it.nextSiblingTagged(qor_tag::kRealm) == 0);
  return true;
}

bool copyable(const QORRealm& record) {
  return typeid(record) == typeid(QORRealm) || typeid(record) == typeid(QORDirRealm);
}

}  // namespace

ConfiguredRealmsPtr readConfiguredRealms(const QORMessage& message) {
  auto read = boost::make_shared<ConfiguredRealms>();
  std::unique_ptr<QORMessageIterator> it = message.createIterator();
  read->agentSection = it->enterChild(qor_tag::kAgentSection) == 0;
  if (!read->agentSection) return read;
  if (it->enterChild(qor_tag::kAuthSection) != 0 || it->enterChild(qor_tag::kAuthConfig) != 0) {
    return read;
  }
  // A missing or malformed 2016 leaves the built-in id as it was.
  if (it->enterChild(qor_tag::kBuiltinRealmId) == 0) {
    read->builtinIdGiven = QORGUID::Reader::read(*it, &read->builtinId) == 0;
    it->up();
  }
  QORRealmList records;
  read->listRead = readRealmList(*it, &records);
  if (!read->listRead) return read;
  for (const auto& record : records) read->copyable = read->copyable && copyable(*record);
  read->records = std::move(records);
  return read;
}

ConfiguredRealmsPtr sharedConfiguredRealms(const QORConfiguration::Snapshot& snapshot) {
  static std::mutex mutex;
  // A weak pointer: a message freed and another made at its address never matches.
  static boost::weak_ptr<const QORMessage> lastMessage;
  static ConfiguredRealmsPtr lastRead;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (lastRead && lastMessage.lock() == snapshot) return lastRead;
  }
  ConfiguredRealmsPtr read = readConfiguredRealms(*snapshot);
  ConfiguredRealmsPtr replaced;  // let go after the lock
  std::lock_guard<std::mutex> lock(mutex);
  replaced.swap(lastRead);
  lastMessage = snapshot;
  lastRead = read;
  return read;
}

QORRealmList copiesOf(const QORRealmList& records) {
  QORRealmList copies;
  copies.reserve(records.size());
  for (const auto& record : records) {
    const auto* dir = dynamic_cast<const QORDirRealm*>(record.get());
    if (dir != nullptr) {
      copies.push_back(boost::make_shared<QORDirRealm>(*dir));
    } else {
      copies.push_back(boost::make_shared<QORRealm>(*record));
    }
  }
  return copies;
}
