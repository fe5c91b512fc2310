// Account names as clients write them: "name", "HOST\name" or "name@HOST".
//
// Only this machine's accounts exist here, so a "HOST\" part must be the machine's short host
// name (any letter case); any other names an account that cannot be found. Account names may
// hold "@" themselves ("mail@box"), so an "@HOST" suffix is a domain only when it names this
// host; otherwise the whole text is the name ("a@b@HOST" is the local account "a@b"). Names are
// also checked for what no account database holds: empty parts, NUL bytes, absurd lengths.
#pragma once

#include <string>
#include <string_view>

namespace qor_account {

// Longest account name accepted (the Linux LOGIN_NAME_MAX without its NUL).
constexpr size_t kMaxNameLength = 255;

// The machine's short host name. Each thread reads it again once its copy is a second old: a
// read costs a system call, and a lookup needs it on every call; a host that was just renamed
// shows its new name within a second.
std::string localHostName();

enum class NameCheck { Local, BadName, OtherDomain };

// Splits `account` and checks it; on Local, *name is the bare account name. The machine's
// host name is read only when the account names a domain.
NameCheck localAccountName(std::string_view account, std::string* name);

// The same against a host name the caller has already read.
NameCheck localAccountName(std::string_view account, const std::string& host, std::string* name);

}  // namespace qor_account
