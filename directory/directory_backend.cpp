#include "directory/directory_backend.h"

#include <boost/pointer_cast.hpp>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"

QORAuthMDirectoryLocal::QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager)
    : QORAuthMBaseLocal(manager) {}

QORAuthMDirectoryLocal::~QORAuthMDirectoryLocal() = default;

const QORRealmList& QORAuthMDirectoryLocal::getWellKnownRealms() {
  static const QORRealmList none;
  return none;
}

int QORAuthMDirectoryLocal::init(boost::shared_ptr<QORRealm> record,
                                 boost::shared_ptr<QORAuthMBaseLocal> /*related*/) {
  if (!boost::dynamic_pointer_cast<QORDirRealm>(record)) {
    setErrorMessage("Not a directory realm");
    return qor_result::kInvalidConfig;
  }
  return QORAuthMBaseLocal::init(record, nullptr);
}
