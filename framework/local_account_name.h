// Account names as clients write them: "name", "HOST\name" or "name@HOST".
//
// Only this machine's accounts exist here, so a domain part must be the machine's short host
// name (any letter case); any other domain names an account that cannot be found. Names are
// also checked for what no account database holds: empty parts, NUL bytes, absurd lengths.
#pragma once

#include <string>

namespace qor_account {

// Longest account name accepted (the Linux LOGIN_NAME_MAX without its NUL).
constexpr size_t kMaxNameLength = 255;

enum class NameCheck { Local, BadName, OtherDomain };

// Splits `account` and checks it; on Local, *name is the bare account name.
NameCheck localAccountName(const std::string& account, std::string* name);

}  // namespace qor_account
