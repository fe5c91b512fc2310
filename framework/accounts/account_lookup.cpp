/*
 * Translates between account names and SIDs: NSS supplies the account, and the SID is built from,
 * or taken apart into, a uid or gid. Both lookups run the same course: check the arguments and the
 * system, parse the input, fill an Account through findByName or findBySid, compare the sizes with
 * the caller's buffers, and only then write. The step that fails sets the error message itself, so
 * the code above it just returns 0. The domain handed back is the local host name.
 */
#include "framework/accounts/account_lookup.h"

#include <cstring>
#include <string>

#include "framework/base/error.h"
#include "framework/accounts/local_account_name.h"
#include "framework/accounts/nss_accounts.h"
#include "framework/security/sid.h"

namespace {

// The Unix accounts' authority and the sub-authority that tells users from groups, as Samba
// writes them: S-1-22-1-<uid>, S-1-22-2-<gid>.
constexpr uint64_t kUnixAuthority = 22;
constexpr uint32_t kUnixUsers = 1;
constexpr uint32_t kUnixGroups = 2;

// What a finder hands back. findBySid leaves `sid` at its default, so only findByName's result may
// be asked for it.
struct Account {
  std::string name;
  QORSID sid;
  QORSidNameUse use = QORSidTypeUser;
};

// Copies `text` and its NUL into a buffer of *length characters; fails when it does not fit.
bool putText(const std::string& text, char* buffer, uint32_t* length) {
  // The NUL counts: "host" needs a length of 5; with 4 nothing is written and *length stays as it
  // was.
  if (text.size() + 1 > *length) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *length = static_cast<uint32_t>(text.size() + 1);
  return true;
}

// An empty text means the local system just as null does; any other name is refused, even this
// host's own.
bool localSystem(const char* systemName) {
  if (systemName == nullptr || *systemName == '\0') return true;
  setErrorMessage("Account lookup on another system is not supported");
  return false;
}

// Finds the account of a bare name: a user first, as everywhere on Linux, then a group (the
// group database is read only when no user has the name).
bool findByName(const std::string& name, Account* out) {
  int error = 0;
  // The entry's strings lie in the lookup's own buffer, which is gone when the call returns, so
  // the visitor copies them.
  const auto keepUser = [out](const passwd& pw) {
    *out = {qor_nss::text(pw.pw_name), QORSID(kUnixAuthority, {kUnixUsers, pw.pw_uid}),
            QORSidTypeUser};
  };
  switch (qor_nss::userByName(name.c_str(), keepUser, &error)) {
    case qor_nss::Result::Found:
      return true;
    // A failed read ends the search. Going on to the groups could return a group for a name that a
    // user holds.
    case qor_nss::Result::Failed:
      setErrorMessage("Cannot read the user database: %s", qor_nss::reasonText(error).c_str());
      return false;
    case qor_nss::Result::NotFound:
      break;
  }
  const auto keepGroup = [out](const group& gr) {
    *out = {qor_nss::text(gr.gr_name), QORSID(kUnixAuthority, {kUnixGroups, gr.gr_gid}),
            QORSidTypeGroup};
  };
  switch (qor_nss::groupByName(name.c_str(), keepGroup, &error)) {
    case qor_nss::Result::Found:
      return true;
    case qor_nss::Result::Failed:
      setErrorMessage("Cannot read the group database: %s", qor_nss::reasonText(error).c_str());
      return false;
    case qor_nss::Result::NotFound:
      break;
  }
  setErrorMessage("No user or group named %s", name.c_str());
  return false;
}

bool findBySid(const QORSID& sid, Account* out) {
  const auto& sub = sid.subAuthorities();
  // The count is tested before sub[0] is read, and it also covers sub[1] below. S-1-22-2-100
  // passes as {2, 100} and becomes a lookup of gid 100.
  if (sid.authority() != kUnixAuthority || sub.size() != 2 ||
      (sub[0] != kUnixUsers && sub[0] != kUnixGroups)) {
    setErrorMessage("The SID %s names no account of this system", sid.toString().c_str());
    return false;
  }
  int error = 0;
  const bool isUser = sub[0] == kUnixUsers;
  const auto keepUser = [out](const passwd& pw) { out->name = qor_nss::text(pw.pw_name); };
  const auto keepGroup = [out](const group& gr) { out->name = qor_nss::text(gr.gr_name); };
  const qor_nss::Result r = isUser ? qor_nss::userById(sub[1], keepUser, &error)
                                   : qor_nss::groupById(sub[1], keepGroup, &error);
  if (r == qor_nss::Result::Found) {
    // The caller has the SID already: no copy of it here.
    out->use = isUser ? QORSidTypeUser : QORSidTypeGroup;
    return true;
  }
  // Kept apart from "no such account", so that a database that cannot be read is not reported as a
  // missing entry.
  if (r == qor_nss::Result::Failed) {
    if (isUser)
      setErrorMessage("Cannot read the user database: %s", qor_nss::reasonText(error).c_str());
    else
      setErrorMessage("Cannot read the group database: %s", qor_nss::reasonText(error).c_str());
    return false;
  }
  setErrorMessage("No account has the SID %s", sid.toString().c_str());
  return false;
}

}  // namespace

int LookupAccountNameAU(const char* systemName, const char* accountName, void* sid,
                        uint32_t* sidLength, char* domain, uint32_t* domainLength,
                        QORSidNameUse* use) {
  if (accountName == nullptr || sid == nullptr || sidLength == nullptr || domain == nullptr ||
      domainLength == nullptr) {
    setErrorMessage("Account lookup: missing argument");
    return 0;
  }
  if (!localSystem(systemName)) return 0;
  // A longer name can be in no database (the check below refuses it); strnlen keeps us from
  // walking a huge text.
  const size_t limit = 2 * qor_account::kMaxNameLength + 2;
  // With names of up to 255 characters the limit is 512, one more than localAccountName accepts. A
  // text cut off here is therefore refused, not looked up in shortened form.
  const size_t length = strnlen(accountName, limit);
  // Read once: the domain check and the answer's domain both need it.
  const std::string host = qor_account::localHostName();
  std::string name;
  switch (qor_account::localAccountName(std::string_view(accountName, length), host, &name)) {
    case qor_account::NameCheck::Local:
      break;
    case qor_account::NameCheck::BadName:
      setErrorMessage("Invalid account name");
      return 0;
    case qor_account::NameCheck::OtherDomain:
      setErrorMessage("Only accounts of this system can be looked up");
      return 0;
  }
  Account account;
  if (!findByName(name, &account)) return 0;

  // The SID is first written to a local buffer of the largest size, so that its length can be
  // compared before the caller's memory is touched.
  uint8_t bytes[QORSID::kMaxBinaryLength];
  const size_t sidBytes = account.sid.toBinary(bytes, sizeof bytes);
  // Both results are checked before either is written; on failure the buffers and both lengths
  // stay as the caller gave them.
  if (sidBytes > *sidLength || host.size() + 1 > *domainLength) {
    setErrorMessage("Account lookup: buffer too small");
    return 0;
  }
  std::memcpy(sid, bytes, sidBytes);
  *sidLength = static_cast<uint32_t>(sidBytes);
  // The result can be ignored, since the check above has already made sure that the domain fits.
  putText(host, domain, domainLength);
  if (use != nullptr) *use = account.use;
  return 1;
}

int LookupAccountSidAU(const char* systemName, const void* sid, uint32_t sidLength, char* name,
                       uint32_t* nameLength, char* domain, uint32_t* domainLength,
                       QORSidNameUse* use) {
  if (sid == nullptr || name == nullptr || nameLength == nullptr || domain == nullptr ||
      domainLength == nullptr) {
    setErrorMessage("Account lookup: missing argument");
    return 0;
  }
  if (!localSystem(systemName)) return 0;
  QORSID parsed;
  if (parsed.fromBinary(sid, sidLength) != 0) {
    setErrorMessage("Account lookup: malformed SID");
    return 0;
  }
  Account account;
  if (!findBySid(parsed, &account)) return 0;

  const std::string host = qor_account::localHostName();
  // Both lengths are set even when just one buffer is short: "root" on host "box" gives 5 and 4.
  if (account.name.size() + 1 > *nameLength || host.size() + 1 > *domainLength) {
    *nameLength = static_cast<uint32_t>(account.name.size() + 1);
    *domainLength = static_cast<uint32_t>(host.size() + 1);
    setErrorMessage("Account lookup: buffer too small");
    return 0;
  }
  putText(account.name, name, nameLength);
  putText(host, domain, domainLength);
  if (use != nullptr) *use = account.use;
  return 1;
}

// Here 0 means success, unlike in the lookups above, and no error message is set.
int QORGroupListOf(const std::string& name, uint32_t gid, std::vector<uint32_t>* out) {
  return qor_nss::groupIdsOf(name, gid, out);
}
