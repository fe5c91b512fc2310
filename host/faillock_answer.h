// The answer of `faillock`: the agent service's counts of failed logins, one element per name
// (message_tags.h, 2100-2106), as the service writes it and the printers read it.
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/messages/message.h"

struct FaillockRow {
  std::string name;
  std::string realm;
  int64_t failures = 0;
  int64_t lockedForSeconds = 0;  // 0: not locked
};

// `cleared`: how many a reset cleared, or -1 when the request showed only.
std::shared_ptr<QORMessage> faillockAnswer(const std::vector<FaillockRow>& rows, int64_t cleared);

// The rows of an answer; false when the element does not have this layout.
bool readFaillockAnswer(const QORMessageNode& answer, std::vector<FaillockRow>* rows);
