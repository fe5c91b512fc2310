#include "framework/accounts/local_account_name.h"

#include <chrono>

#include "framework/agent/environment.h"
#include "framework/base/string_util.h"

namespace qor_account {
namespace {

bool plausible(std::string_view part) {
  return !part.empty() && part.size() <= kMaxNameLength &&
         part.find('\0') == std::string_view::npos;
}

// Splits and checks `account`; `host` gives the host name when it has a domain part.
template <typename Host>
NameCheck check(std::string_view account, Host host, std::string* name) {
  if (account.size() > 2 * kMaxNameLength + 1 || account.find('\0') != std::string_view::npos)
    return NameCheck::BadName;
  std::string_view user = account;
  const size_t backslash = account.find('\\');
  if (backslash != std::string_view::npos) {
    const std::string_view domain = account.substr(0, backslash);
    user = account.substr(backslash + 1);
    if (!plausible(user) || !plausible(domain)) return NameCheck::BadName;
    if (compareNoCase(std::string(domain), host(), -1) != 0) return NameCheck::OtherDomain;
  } else {
    // Account names may hold "@" ("mail@box"): the text after the last one is a domain only
    // when it names this host, and otherwise part of the name.
    const size_t at = account.rfind('@');
    if (at != std::string_view::npos && at + 1 < account.size() &&
        compareNoCase(std::string(account.substr(at + 1)), host(), -1) == 0)
      user = account.substr(0, at);
    if (!plausible(user)) return NameCheck::BadName;
  }
  name->assign(user.data(), user.size());
  return NameCheck::Local;
}

}  // namespace

std::string localHostName() {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::duration kFresh = std::chrono::seconds(1);
  thread_local std::string name;
  thread_local Clock::time_point readAt;
  thread_local bool read = false;
  const Clock::time_point now = Clock::now();
  if (!read || name.empty() || now - readAt >= kFresh) {
    name = getMachineHostname();
    readAt = now;
    read = true;
  }
  return name;
}

NameCheck localAccountName(std::string_view account, std::string* name) {
  return check(account, [] { return localHostName(); }, name);
}

NameCheck localAccountName(std::string_view account, const std::string& host, std::string* name) {
  return check(account, [&host]() -> const std::string& { return host; }, name);
}

}  // namespace qor_account
