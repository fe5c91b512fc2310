// Principal names: ordering and message codec.
#include "framework/security/auth_name.h"

#include <memory>
#include <tuple>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"

namespace {

// name text, domain, realm id
constexpr size_t kNameFields = 3;

// Reads an optional string child: absent leaves *out absent; present but not a string fails.
[[nodiscard]] int readOptionalString(const QORMessageIterator& it, uint32_t tag,
                                     QOROptionalProperty<std::string>* out) {
  std::unique_ptr<QORMessageIterator> child = it.clone();
  if (child->enterChild(tag) != 0) {
    out->reset();
    return qor_result::kOk;
  }
  std::string value;
  if (child->getString(&value) != 0) return qor_result::kFailed;
  out->set(value);
  return qor_result::kOk;
}

}  // namespace

// Equality follows the order, so that a set finds what == calls equal: absent reads as empty.
bool QORAuthName::operator<(const QORAuthName& o) const {
  return std::tie(name.get(), domain.get(), realmId) <
         std::tie(o.name.get(), o.domain.get(), o.realmId);
}

bool QORAuthName::operator==(const QORAuthName& o) const {
  return name.get() == o.name.get() && domain.get() == o.domain.get() && realmId == o.realmId;
}

int QORAuthName::Writer::write(QORMessageIterator& it, uint32_t tag, const QORAuthName& value) {
  it.addChild(tag);
  it.reserveChildren(kNameFields);
  if (value.name.isPresent()) it.writeString(qor_tag::kNameText, value.name.get());
  if (value.domain.isPresent()) it.writeString(qor_tag::kNameDomain, value.domain.get());
  const int rc = QORGUID::Writer::write(it, qor_tag::kNameRealmId, value.realmId);
  it.up();
  return rc;
}

int QORAuthName::Reader::read(const QORMessageIterator& it, QORAuthName* out) {
  if (out == nullptr) return invalidArgument();
  QORAuthName parsed;
  std::unique_ptr<QORMessageIterator> realm = it.clone();
  if (readOptionalString(it, qor_tag::kNameText, &parsed.name) != 0 ||
      readOptionalString(it, qor_tag::kNameDomain, &parsed.domain) != 0 ||
      realm->enterChild(qor_tag::kNameRealmId) != 0 ||
      QORGUID::Reader::read(*realm, &parsed.realmId) != 0) {
    setErrorMessage("Element %u is not a principal name", it.tag());
    return qor_result::kFailed;
  }
  *out = parsed;
  return qor_result::kOk;
}
