// The answer writer of getAuthName: the name as element 2045 and, when a type output was given,
// its numeric value as an integer element 1007. It points at the outputs and owns neither.
//
// Threads: used by the command that owns it.
#pragma once

#include "framework/security/auth_name.h"
#include "framework/messages/msg_writer.h"

class GetAuthNameWriter : public QORMsgWriter {
 public:
  GetAuthNameWriter(const QORAuthName* name, const QORAuthNameType* type)
      : name_(name), type_(type) {}
  int write(QORMessageIterator& it) override;

 private:
  const QORAuthName* name_;
  const QORAuthNameType* type_;  // may be null
};
