// The realm codecs and their type-keyed dispatch.
#include "framework/security/realm_codec.h"

#include <boost/make_shared.hpp>

#include <climits>
#include <memory>
#include <typeinfo>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"

namespace {

// Turns realm records into message elements and back, using one codec object per record class.
// QORRealmCodecs::parse picks a codec by the type name stored in the element, write by the
// run-time class of the record, and both turn to the default codec when the lookup gives none. The
// codecs share the common field helpers, and the directory codec adds its own fields after them.
// Parsing fills a fresh record and hands it over only once the fields have been read, so a failed
// parse leaves the caller's pointer as it was.
constexpr char kRealmTypeName[] = "QORRealm";
constexpr char kDirRealmTypeName[] = "QORDirRealm";

// Field readers for the current element. Each fails on a missing child or one of another type,
// leaving its output as it was.
[[nodiscard]] int readIntField(const QORMessageIterator& it, uint32_t tag, int* out) {
  int64_t v = 0;
  // The range test comes before the cast, so 2147483648 is refused instead of turning into a
  // different int.
  if (it.readInt(tag, &v) != 0 || v < INT_MIN || v > INT_MAX) return qor_result::kFailed;
  *out = static_cast<int>(v);
  return qor_result::kOk;
}

[[nodiscard]] int readGuidField(const QORMessageIterator& it, uint32_t tag, QORGUID* out) {
  // Entering a child moves an iterator, so the move is made on a clone and the caller's iterator
  // stays on the realm element for the next field.
  std::unique_ptr<QORMessageIterator> child = it.clone();
  if (child->enterChild(tag) != 0) return qor_result::kFailed;
  return QORGUID::Reader::read(*child, out);
}

// Tests presence only, whatever the child's type. This lets readDirFields tell an absent optional
// field, which is fine, from a present but unreadable one, which fails the parse.
bool hasChild(const QORMessageIterator& it, uint32_t tag) {
  return it.clone()->enterChild(tag) == 0;
}

// Stops at the first bad field, and the fields read before it stay changed in *out. Callers
// therefore pass a new record that they drop on failure. The type read here replaces the one set
// by the record's constructor.
[[nodiscard]] int readCommonFields(const QORMessageIterator& it, QORRealm* out) {
  if (readGuidField(it, qor_tag::kRealmId, &out->id) != 0 ||
      readIntField(it, qor_tag::kRealmType, &out->type) != 0 ||
      it.readString(qor_tag::kRealmName, &out->name) != 0 ||
      readIntField(it, qor_tag::kRealmBuiltin, &out->builtin) != 0) {
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}

[[nodiscard]] int readDirFields(const QORMessageIterator& it, QORDirRealm* out) {
  if (it.readString(qor_tag::kRealmDirectory, &out->directory) != 0 ||
      readIntField(it, qor_tag::kRealmDirectoryNumber, &out->directoryNumber) != 0) {
    return qor_result::kFailed;
  }
  // Login and ownId are optional: without the child the property is left unset, which differs from
  // a login that is present but empty.
  if (hasChild(it, qor_tag::kRealmLogin)) {
    std::string login;
    if (it.readString(qor_tag::kRealmLogin, &login) != 0) return qor_result::kFailed;
    out->credentials.login.set(login);
  }
  if (hasChild(it, qor_tag::kRealmOwnId)) {
    QORGUID ownId;
    if (readGuidField(it, qor_tag::kRealmOwnId, &ownId) != 0) return qor_result::kFailed;
    out->ownId.set(ownId);
  }
  return qor_result::kOk;
}

[[nodiscard]] int writeCommonFields(QORMessageIterator& it, const QORRealm& record) {
  // The results are OR-ed, so a failed write does not stop the later ones and the element may be
  // left partly filled. Mixed codes can OR into a meaningless number, hence the reduction to 0 or
  // -1 at the end.
  int rc = QORGUID::Writer::write(it, qor_tag::kRealmId, record.id);
  rc |= it.writeInt(qor_tag::kRealmType, record.type);
  rc |= it.writeString(qor_tag::kRealmName, record.name);
  rc |= it.writeInt(qor_tag::kRealmBuiltin, record.builtin);
  return rc == 0 ? 0 : -1;
}

// Returns the failure code itself, so that a parser can report and leave in one statement.
int malformedRealm(const QORMessageIterator& it) {
  setErrorMessage("Element %u is not a well-formed realm", it.tag());
  return qor_result::kFailed;
}

// Plain realms (the system realm and every realm without fields of its own).
class PlainRealmCodec : public QORRealmCodecs::Codec {
 public:
  int parse(const QORMessageIterator& it, boost::shared_ptr<QORRealm>* out) const override {
    if (out == nullptr) return invalidArgument();
    auto record = boost::make_shared<QORRealm>();
    if (readCommonFields(it, record.get()) != 0) return malformedRealm(it);
    *out = record;
    return qor_result::kOk;
  }
  // Writes the common fields alone, even when the record is of a derived class.
  int write(QORMessageIterator& it, const QORRealm& record) const override {
    it.setTypeName(kRealmTypeName);
    return writeCommonFields(it, record);
  }
};

// Directory realms. The password stays out of every element: it lives in protected storage
// only, so neither the configuration file nor a reply can carry it.
class DirRealmCodec : public QORRealmCodecs::Codec {
 public:
  int parse(const QORMessageIterator& it, boost::shared_ptr<QORRealm>* out) const override {
    if (out == nullptr) return invalidArgument();
    auto record = boost::make_shared<QORDirRealm>();
    if (readCommonFields(it, record.get()) != 0 || readDirFields(it, record.get()) != 0) {
      return malformedRealm(it);
    }
    *out = record;
    return qor_result::kOk;
  }
  int write(QORMessageIterator& it, const QORRealm& record) const override {
    // A codec can be handed any realm, for example when it is set as the default one, so the class
    // is checked here. The check precedes setTypeName, so a refused record leaves the element
    // unchanged.
    const auto* dir = dynamic_cast<const QORDirRealm*>(&record);
    if (dir == nullptr) {
      setErrorMessage("Realm record is not a directory realm");
      return qor_result::kFailed;
    }
    it.setTypeName(kDirRealmTypeName);
    int rc = writeCommonFields(it, record);
    rc |= it.writeString(qor_tag::kRealmDirectory, dir->directory);
    rc |= it.writeInt(qor_tag::kRealmDirectoryNumber, dir->directoryNumber);
    // An unset property adds no child, matching the hasChild tests in readDirFields, so unset
    // values survive a round trip.
    if (dir->credentials.login.isPresent()) {
      rc |= it.writeString(qor_tag::kRealmLogin, dir->credentials.login.get());
    }
    if (dir->ownId.isPresent()) rc |= QORGUID::Writer::write(it, qor_tag::kRealmOwnId, dir->ownId.get());
    return rc == 0 ? 0 : -1;
  }
};

// Both maps hold this same stateless object, so a class is read and written by one codec.
const QORRealmCodecs::CodecPtr& plainCodec() {
  static const QORRealmCodecs::CodecPtr codec = boost::make_shared<PlainRealmCodec>();
  return codec;
}

const QORRealmCodecs::CodecPtr& dirCodec() {
  static const QORRealmCodecs::CodecPtr codec = boost::make_shared<DirRealmCodec>();
  return codec;
}

}  // namespace

QORRealmCodecs::Codec::~Codec() = default;

// The maps are filled on first use rather than by a static registrar, so a library that reaches
// them during its own static initialisation still finds the framework's codecs.
std::map<std::string, QORRealmCodecs::CodecPtr>& QORRealmCodecs::factories() {
  static std::map<std::string, CodecPtr> byName = {{kRealmTypeName, plainCodec()},
                                                   {kDirRealmTypeName, dirCodec()}};
  return byName;
}

// The keys are typeid names, whose text depends on the compiler. They serve for lookup within the
// process and are not the names put into elements.
std::map<std::string, QORRealmCodecs::CodecPtr>& QORRealmCodecs::factoriesByType() {
  static std::map<std::string, CodecPtr> byType = {{typeid(QORRealm).name(), plainCodec()},
                                                   {typeid(QORDirRealm).name(), dirCodec()}};
  return byType;
}

// Returned by reference: assigning to the result sets the fallback for both parse and write.
QORRealmCodecs::CodecPtr& QORRealmCodecs::defaultFactory() {
  static CodecPtr fallback;
  return fallback;
}

int QORRealmCodecs::parse(const QORMessageIterator& it, boost::shared_ptr<QORRealm>* out) {
  if (out == nullptr) return invalidArgument();
  std::string typeName;
  CodecPtr codec;
  // A missing type name is not an error yet. It leaves the codec empty, as an unregistered name or
  // an empty map entry does, and the default codec gets its chance.
  if (it.typeName(&typeName) == 0) {
    auto found = factories().find(typeName);
    if (found != factories().end()) codec = found->second;
  }
  if (!codec) codec = defaultFactory();
  if (!codec) {
    setErrorMessage("No parser for realm type '%s'", typeName.c_str());
    return qor_result::kFailed;
  }
  // The codec fills a local pointer, and one that reports success without a record counts as
  // failed, so a caller that gets 0 has a non-null record.
  boost::shared_ptr<QORRealm> record;
  if (codec->parse(it, &record) != 0 || !record) return qor_result::kFailed;
  *out = record;
  return qor_result::kOk;
}

int QORRealmCodecs::write(QORMessageIterator& it, const QORRealm& record) {
  // The lookup matches the exact dynamic class. A class derived from QORDirRealm is not found
  // under its base's entry and needs its own, or the default codec.
  auto found = factoriesByType().find(typeid(record).name());
  CodecPtr codec = found != factoriesByType().end() ? found->second : CodecPtr();
  if (!codec) codec = defaultFactory();
  if (!codec) {
    setErrorMessage("No writer for realm record type");
    return qor_result::kFailed;
  }
  return codec->write(it, record);
}
