/*
 * Cuts an account name into a user and an optional domain part and checks both before the domain
 * is compared with this machine's name; the output is written on Local alone.
 */
#include "framework/local_account_name.h"

#include "framework/environment.h"
#include "framework/string_util.h"

namespace qor_account {
namespace {

bool plausible(const std::string& part) {
  return !part.empty() && part.size() <= kMaxNameLength &&
         part.find('\0') == std::string::npos;
}

}  // namespace

NameCheck localAccountName(const std::string& account, std::string* name) {
  // The longest form is two full parts and one separator: 2 * 255 + 1 = 511 bytes.
  if (account.size() > 2 * kMaxNameLength + 1 || account.find('\0') != std::string::npos)
    return NameCheck::BadName;
  std::string user = account;
  std::string domain;
  bool hasDomain = false;
  const size_t backslash = account.find('\\');
  // The backslash wins over "@": "HOST\a@b" gives domain "HOST" and user "a@b".
  if (backslash != std::string::npos) {
    domain = account.substr(0, backslash);
    user = account.substr(backslash + 1);
    hasDomain = true;
  } else {
    // The last "@": the host part never holds one, a user name might.
    const size_t at = account.rfind('@');
    if (at != std::string::npos) {
      user = account.substr(0, at);
      domain = account.substr(at + 1);
      hasDomain = true;
    }
  }
  if (!plausible(user) || (hasDomain && !plausible(domain))) return NameCheck::BadName;
  if (hasDomain && compareNoCase(domain, getMachineHostname(), -1) != 0)
    return NameCheck::OtherDomain;
  *name = user;
  return NameCheck::Local;
}

}  // namespace qor_account
