// Per thread for the reason the error text is: each client's request runs on a thread of its own.
#include "framework/requests/login_notice.h"

#include <utility>

namespace {

thread_local QORLoginNotice currentNotice;

}  // namespace

void setLoginNotice(QORLoginNotice notice) { currentNotice = std::move(notice); }

const QORLoginNotice& getLoginNotice() { return currentNotice; }

void clearLoginNotice() { currentNotice = QORLoginNotice(); }
