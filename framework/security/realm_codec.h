// Type-keyed codecs of records held by shared pointer. For realms:
//
// - reading a realm element picks the codec registered under the element's type name
//   (`factories`), else `defaultFactory`;
// - writing picks the codec registered under the record's run-time type name
//   (`factoriesByType`, keyed by typeid(record).name()), else `defaultFactory`;
// - with neither, the operation fails (-1).
//
// The framework registers two codecs: "QORRealm" for QORRealm and "QORDirRealm" for
// QORDirRealm. A realm element holds 1010 (id), 1011 (type), 1012 (name), 1013 (builtin) and,
// for directory realms, 1014 (directory), 1015 (directoryNumber), 1016 (login, when present) and
// 1017 (ownId, when present). No codec ever writes a password.
//
// Threads: the tables are made on first use (thread-safe) and may be read from several threads;
// registering a codec is for start-up, before requests run.
#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/base/export.h"
#include "framework/security/realm.h"

class QORMessageIterator;

template <class Base>
class QORDerivedParserFactory;

template <>
class QOR_FRAMEWORK_API QORDerivedParserFactory<QORRealm> {
 public:
  // Reads and writes one record at the current element of a message.
  class QOR_FRAMEWORK_API Codec {
   public:
    virtual ~Codec();
    // Parses the current element into a new record; 0 on success, non-zero (and *out
    // untouched) when the element is not a well-formed record.
    virtual int parse(const QORMessageIterator& it, boost::shared_ptr<QORRealm>* out) const = 0;
    // Writes the record into the current element: sets its type name and adds the field
    // children. 0 on success.
    virtual int write(QORMessageIterator& it, const QORRealm& record) const = 0;
  };
  using CodecPtr = boost::shared_ptr<Codec>;

  static std::map<std::string, CodecPtr>& factories();
  static std::map<std::string, CodecPtr>& factoriesByType();
  static CodecPtr& defaultFactory();  // empty unless someone sets one

  // The two dispatches described above.
  static int parse(const QORMessageIterator& it, boost::shared_ptr<QORRealm>* out);
  static int write(QORMessageIterator& it, const QORRealm& record);
};

using QORRealmCodecs = QORDerivedParserFactory<QORRealm>;
