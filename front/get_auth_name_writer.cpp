#include "front/get_auth_name_writer.h"

#include <cstdint>

#include "framework/messages/message_tags.h"
#include "framework/base/result_codes.h"

// The framework writes the answer whatever the command's result, so a failed lookup still
// answers with what the back ends left in the outputs; the writer itself never fails the reply.
int GetAuthNameWriter::write(QORMessageIterator& it) {
  if (name_ != nullptr) QORAuthName::Writer::write(it, qor_tag::kAuthNameAnswer, *name_);
  if (type_ != nullptr) it.writeInt(qor_tag::kAuthNameTypeAnswer, static_cast<int64_t>(*type_));
  return qor_result::kOk;
}
