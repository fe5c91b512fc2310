// QORRequestModificatorLocal<T>: the request modifiers of a local request. A local request has
// no transactions, no remote peer, no connection and no session: those modifiers are accepted
// and change nothing.
//
// Threads: one caller at a time, as the request object it belongs to.
#pragma once

#include <string>

#include "framework/requests/authm.h"
#include "framework/base/export.h"
#include "framework/base/result_codes.h"
#include "framework/requests/handles.h"
#include "framework/requests/request_local.h"

template <class T>
class QORRequestModificatorLocal : public QORRequestLocal,
                                   public virtual QORRequestModificator<T>,
                                   public virtual QORRequest,
                                   public virtual QORRequestModificatorImpl<T> {
 public:
  explicit QORRequestModificatorLocal(QORAccessProviderPtr accessProvider)
      : QORRequestLocal(std::move(accessProvider)) {}
  QORRequestModificatorLocal(const QORRequestModificatorLocal&) = default;
  QORRequestModificatorLocal& operator=(const QORRequestModificatorLocal&) = default;

  int beginTransaction() override { return qor_result::kOk; }
  int endTransaction(QORRequestHandlerPtr /*handler*/) override { return qor_result::kOk; }
  T* remote(const std::string& /*peer*/, bool /*flag*/) override { return this->getThis(); }
  T* exclusive() override { return this->getThis(); }
  T* connection(QORConnectionPtr /*connection*/) override { return this->getThis(); }
  T* session(const std::string& /*id*/) override { return this->getThis(); }
};

extern template class QOR_ENGINE_API QORRequestModificatorLocal<QORAuthM>;
