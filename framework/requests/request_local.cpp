// Command framing. Each open command has a reply of its own, so an operation that calls another
// of the same object gets its answer back untouched by the inner command's answer.
#include "framework/requests/request_local.h"

#include <utility>

#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"

QORRequest::~QORRequest() = default;

QORRequestLocal::QORRequestLocal(QORAccessProviderPtr accessProvider)
    : accessProvider_(std::move(accessProvider)) {}

// A copy serves the same agent; open commands belong to the call in progress, not to a copy.
QORRequestLocal::QORRequestLocal(const QORRequestLocal& other)
    : QORRequest(other), accessProvider_(other.accessProvider_), lastReply_(other.lastReply_) {}

QORRequestLocal& QORRequestLocal::operator=(const QORRequestLocal& other) {
  if (this != &other) {
    accessProvider_ = other.accessProvider_;
    lastReply_ = other.lastReply_;
  }
  return *this;
}

QORRequestLocal::~QORRequestLocal() = default;

int QORRequestLocal::createContext() { return qor_result::kOk; }

void QORRequestLocal::beginCommand() {
  if (open_.empty()) {
    clearErrorMessage();
    clearLoginNotice();
  }
  std::shared_ptr<QORMessage> reply = std::move(spare_);
  if (!reply) reply = std::make_shared<QORMessage>();
  open_.push_back(std::move(reply));
}

int QORRequestLocal::endCommand(const QORRequestErrorData& errorData) {
  return finish(errorData, false);
}

int QORRequestLocal::endCommandWithAnswer(std::unique_ptr<QORMsgWriter> writer,
                                          const QORRequestErrorData& errorData) {
  if (!QOR_ASSERT(!open_.empty())) beginCommand();
  if (writer) {
    // The writer may fail and set a text of its own; the command's text must stay the one
    // that its operation set.
    const std::string saved = getErrorMessage();
    QORMessageIterator it(open_.back()->root());
    if (writer->write(it) != 0) {
      Log("Couldn't write the answer of a command: %s", getErrorMessage().c_str());
    }
    // Restoring formats the text anew: only worth it when the writer changed it.
    if (getErrorMessage() != saved) setErrorMessage("%s", saved.c_str());
  }
  return finish(errorData, writer != nullptr);
}

int QORRequestLocal::finish(const QORRequestErrorData& errorData, bool answered) {
  if (!QOR_ASSERT(!open_.empty())) beginCommand();
  std::shared_ptr<QORMessage> reply = std::move(open_.back());
  open_.pop_back();

  const int code = errorData.getCode();
  std::string text = errorData.getText();
  if (code != 0 && text.empty()) text = getErrorMessage();
  setLastErrorData(QORRequestErrorData(code, text));

  if (open_.empty()) {
    lastReply_.result = code;
    lastReply_.message = code != 0 ? text : std::string();
    lastReply_.answered = answered;
    lastReply_.notice = getLoginNotice();
    keepAsSpare(std::exchange(lastReply_.answer, std::move(reply)));
  }
  return code;
}

// Only a reply that no host still reads is reused. Clearing gives a large answer's room back
// and keeps the first block, so the next command's reply starts without allocating.
void QORRequestLocal::keepAsSpare(std::shared_ptr<QORMessage> previous) {
  if (!previous || previous.use_count() != 1) return;
  previous->clear();
  spare_ = std::move(previous);
}
