// Local request machinery: commands with results and answers.
//
// An operation opens a command with beginCommand and closes it once with endCommand or
// endCommandWithAnswer. Commands nest; each outermost command gets its own reply message, which
// the host reads afterwards with getLastReply. The answer writer is always written when it is
// handed over, whatever the result; a nested command's answer goes to a reply of its own, which
// is dropped when it ends.
//
// Threads: a request object and what it owns is used by one caller at a time; the client
// context it reads (rights, token, last error) is per thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/base/export.h"
#include "framework/base/result_codes.h"
#include "framework/requests/handles.h"
#include "framework/requests/login_notice.h"
#include "framework/messages/message.h"
#include "framework/messages/msg_writer.h"
#include "framework/requests/request_error.h"

// What the host reads after an outermost command.
struct QOR_FRAMEWORK_API QORRequestReply {
  int result = qor_result::kOk;
  std::string message;  // the error data's text, else the current error message, on failure
  bool answered = false;  // an answer writer was handed over
  std::shared_ptr<QORMessage> answer;  // the reply message (empty root when not answered)
  QORLoginNotice notice;  // what the realm said about the account (a login's reply only)
};

class QOR_FRAMEWORK_API QORRequest {
 public:
  virtual ~QORRequest();
  virtual int createContext() = 0;
};

class QOR_FRAMEWORK_API QORRequestLocal : public virtual QORRequest {
 public:
  explicit QORRequestLocal(QORAccessProviderPtr accessProvider);
  QORRequestLocal(const QORRequestLocal&);
  QORRequestLocal& operator=(const QORRequestLocal&);
  ~QORRequestLocal() override;

  int createContext() override;

  // Opens a command; at the outermost level it clears the current error message.
  void beginCommand();
  // Closes the innermost command; returns the error data's code.
  int endCommand(const QORRequestErrorData& errorData);
  // Closes it and writes the answer into the command's reply; returns the error data's code.
  int endCommandWithAnswer(std::unique_ptr<QORMsgWriter> writer,
                           const QORRequestErrorData& errorData);

  const QORRequestReply& getLastReply() const { return lastReply_; }
  int commandDepth() const { return static_cast<int>(open_.size()); }
  const QORAccessProviderPtr& getAccessProvider() const { return accessProvider_; }

 private:
  int finish(const QORRequestErrorData& errorData, bool answered);
  void keepAsSpare(std::shared_ptr<QORMessage> previous);

  QORAccessProviderPtr accessProvider_;
  std::vector<std::shared_ptr<QORMessage>> open_;  // reply of each open command
  QORRequestReply lastReply_;
  // The reply before the last one, emptied, when nobody else held it: the next command's
  // reply, so that a command does not allocate and free a message and its root every time.
  std::shared_ptr<QORMessage> spare_;
};
