// Principal names: an optional name, an optional domain and the id of the realm they belong to.
//
// Threads: a plain value; one writer at a time.
#pragma once

#include <cstdint>
#include <string>

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/base/optional_property.h"

class QORMessageIterator;

class QOR_FRAMEWORK_API QORAuthName {
 public:
  QORAuthName() = default;
  QORAuthName(const std::string& name, const std::string& domain) : name(name), domain(domain) {}

  QOROptionalProperty<std::string> name;
  QOROptionalProperty<std::string> domain;
  QORGUID realmId;

  // Orders name sets: name text, then domain text, then realm id (absent reads as empty).
  bool operator<(const QORAuthName& o) const;
  bool operator==(const QORAuthName& o) const;

  // Writes the name as a new child `tag` of the current element: children 1040 (name, when
  // present), 1041 (domain, when present), 1042 (realm id).
  struct QOR_FRAMEWORK_API Writer {
    static int write(QORMessageIterator& it, uint32_t tag, const QORAuthName& value);
  };
  // Reads a name from the current element (the layout the writer makes); 0 on success.
  struct QOR_FRAMEWORK_API Reader {
    static int read(const QORMessageIterator& it, QORAuthName* out);
  };
};

// Kind of principal; the system back end stores the operating system's SID-use number in it.
enum QORAuthNameType : int32_t {
  QORAuthNameTypeUnknown = 0,
  QORAuthNameTypeUser = 1,
  QORAuthNameTypeGroup = 2,
  QORAuthNameTypeDomain = 3,
  QORAuthNameTypeAlias = 4,
  QORAuthNameTypeWellKnownGroup = 5,
};
