// Per thread, like the current error text: it belongs to the client that the thread serves.
#include "framework/requests/request_error.h"

namespace {

thread_local QORRequestErrorData lastErrorData;

}  // namespace

const QORRequestErrorData& getLastErrorData() { return lastErrorData; }

void setLastErrorData(const QORRequestErrorData& data) { lastErrorData = data; }
