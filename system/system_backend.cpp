#include "system/system_backend.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "framework/accounts/account_lookup.h"
#include "framework/agent/environment.h"
#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/base/string_util.h"

namespace {

// Every way a name or SID fails to resolve answers alike: the caller learns only that there is
// no such principal.
int notFound() {
  setErrorMessage("User/group is not found");
  return qor_result::kNotFound;
}

constexpr uint32_t kSidBufferSize = 1024;
constexpr uint32_t kDomainBufferSize = 1024;
constexpr uint32_t kNameBufferSize = 128;
constexpr uint32_t kMaxLookupText = 64 * 1024;

// A NUL inside a name would be cut off on its way into the C interfaces below, so that
// "jdoe\0x" would silently stand for jdoe. Such a name names no account.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The account as the user manager knows it: "user@DOMAIN" or the bare user. A name without
// domain may carry one in front ("DOMAIN\user", or "DOMAIN/user" where backslashes are awkward
// to type).
std::string accountOf(const QORAuthName& name) {
  std::string account = name.name.get();
  const std::string& domain = name.domain.get();
  if (!domain.empty()) return account + "@" + domain;
  std::string::size_type p = account.find('\\');
  if (p == std::string::npos) p = account.find('/');
  if (p == std::string::npos) return account;
  return account.substr(p + 1) + "@" + account.substr(0, p);
}

// Text of a lookup result: the returned length counts the terminating NUL.
std::string lookupText(const char* buffer, size_t size, uint32_t returnedLength) {
  if (returnedLength == 0) return std::string();
  const size_t length = std::min<size_t>(returnedLength - 1, size - 1);
  return std::string(buffer, length);
}

struct SidLookup {
  std::string name;
  std::string domain;
  bool hasDomain = false;
  QORSidNameUse use = QORSidTypeUser;
};

// One lookup into buffers of `size` characters (length in: size - 1). On a failure *needed is
// the larger length the lookup asked for, or 0.
bool lookUpSidInto(const uint8_t* sid, uint32_t sidLength, char* nameBuffer, char* domainBuffer,
                   uint32_t size, SidLookup* out, uint32_t* needed) {
  uint32_t nameLength = size - 1;
  uint32_t domainLength = size - 1;
  *needed = 0;
  if (LookupAccountSidAU(nullptr, sid, sidLength, nameBuffer, &nameLength, domainBuffer,
                         &domainLength, &out->use) == 0) {
    const uint32_t larger = std::max(nameLength, domainLength);
    if (larger > size - 1) *needed = larger;
    return false;
  }
  out->name = lookupText(nameBuffer, size, nameLength);
  out->hasDomain = domainLength != 0;
  if (out->hasDomain) out->domain = lookupText(domainBuffer, size, domainLength);
  return true;
}

// Ordinary names fit the buffers on the stack; a longer one (the lookup says how long) gets
// buffers of its size, once.
bool lookUpSid(const uint8_t* sid, uint32_t sidLength, SidLookup* out) {
  std::array<char, kNameBufferSize> nameBuffer{};
  std::array<char, kNameBufferSize> domainBuffer{};
  uint32_t needed = 0;
  if (lookUpSidInto(sid, sidLength, nameBuffer.data(), domainBuffer.data(), kNameBufferSize, out,
                    &needed))
    return true;
  if (needed == 0 || needed > kMaxLookupText) return false;
  std::vector<char> longName(needed + 1), longDomain(needed + 1);
  return lookUpSidInto(sid, sidLength, longName.data(), longDomain.data(), needed + 1, out,
                       &needed);
}

// Whether `domain` is the local environment's host name, which makes a domain redundant. Without
// a known local environment the domain is the only hint of where the account lives, so it stays.
// Every name lookup asks this: the cache, rebuilt with each local configuration, knows the local
// environment already, so neither its id is read from the configuration nor the environment
// copied.
bool isLocalDomain(const std::string& domain) {
  const boost::intrusive_ptr<QOREnvCache> cache = envCache();
  if (!cache) return false;
  const QOREnvironment* env = cache->findLocalEnv();
  if (env == nullptr) return false;
  // The lookup answers the host name as configured, mostly in the same letter case.
  const std::string& hostname = env->getConfig().hostname.get();
  return hostname == domain || compareNoCase(hostname, domain, -1) == 0;
}

}  // namespace

QORAuthMSystemLocal::QORAuthMSystemLocal(QORAuthMBaseLocalManager& manager)
    : QORAuthMBaseLocal(manager),
      userManager_(boost::make_shared<QORUserMLocal>(QORAccessProviderPtr())) {}

QORAuthMSystemLocal::QORAuthMSystemLocal(QORAuthMBaseLocalManager& manager,
                                         boost::shared_ptr<QORUserM> userManager)
    : QORAuthMBaseLocal(manager), userManager_(std::move(userManager)) {}

QORAuthMSystemLocal::QORAuthMSystemLocal(const QORAuthMSystemLocal& other)
    : QORAuthMBase(other), QORAuthMBaseLocal(other), userManager_(other.userManager_) {}

QORAuthMSystemLocal::~QORAuthMSystemLocal() = default;

// Made once by the first caller, under the language's guard for local statics: request objects
// on several threads read the list, and the record in it is shared by all of them, so nobody
// may change it afterwards.
const QORRealmList& QORAuthMSystemLocal::getWellKnownRealms() {
  static const QORRealmList realms = [] {
    auto system = boost::make_shared<QORRealm>();
    system->id = QORRealm::systemRealmID;
    system->name = "System";
    system->type = qor_auth_type::kSystemAccounts;
    system->builtin = 1;
    return QORRealmList{system};
  }();
  return realms;
}

int QORAuthMSystemLocal::authenticate(QORToken* token, const QORAuthName& name,
                                      const std::string& password) {
  if (!QOR_ASSERT(token != nullptr)) return invalidArgument();
  if (!QOR_ASSERT(userManager_)) return invalidArgument();
  if (name.name.get().empty() || holdsNul(name.name.get()) || holdsNul(name.domain.get())) {
    setErrorMessage("Invalid account name");
    return qor_result::kAuthFailed;
  }
  const QORUserNameID key(accountOf(name), -1);
  if (userManager_->authenticate(token, key, password, std::string()) != 0)
    return qor_result::kAuthFailed;
  return qor_result::kOk;
}

int QORAuthMSystemLocal::getSID(QORSID* sid, const QORAuthName& name) {
  if (!QOR_ASSERT(sid != nullptr)) return invalidArgument();
  const std::string& user = name.name.get();
  const std::string& domain = name.domain.get();
  if (user.empty() || holdsNul(user) || holdsNul(domain)) {
    return notFound();
  }
  const std::string account =
      name.domain.isPresent() && !domain.empty() ? domain + "\\" + user : user;

  // On the stack and zeroed: a lookup per call must not cost two heap blocks.
  std::array<unsigned char, kSidBufferSize> sidBuffer{};
  std::array<char, kDomainBufferSize> domainBuffer{};
  uint32_t sidLength = kSidBufferSize;
  uint32_t domainLength = kDomainBufferSize;
  QORSidNameUse use = QORSidTypeUser;
  if (LookupAccountNameAU(nullptr, account.c_str(), sidBuffer.data(), &sidLength,
                          domainBuffer.data(), &domainLength, &use) == 0) {
    return notFound();
  }
  QORSID found;
  if (found.fromBinary(sidBuffer.data(), sidLength) != 0) {
    return notFound();
  }
  *sid = found;
  return qor_result::kOk;
}

int QORAuthMSystemLocal::getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                                     const QORGUID* /*realmId*/) {
  if (!QOR_ASSERT(name != nullptr)) return invalidArgument();
  // An invalid SID has no bytes; handing the lookup an empty buffer with "trust the header"
  // would make it read what is not there.
  // The bytes stay on the stack: a heap block per lookup shows in every name resolution.
  std::array<uint8_t, QORSID::kMaxBinaryLength> bytes{};
  const size_t length = sid.toBinary(bytes.data(), bytes.size());
  if (length == 0) {
    return notFound();
  }
  SidLookup found;
  if (!lookUpSid(bytes.data(), static_cast<uint32_t>(length), &found)) {
    return notFound();
  }
  name->name.set(std::move(found.name));
  if (found.hasDomain && !isLocalDomain(found.domain)) name->domain.set(std::move(found.domain));
  const QORSidNameUse use = found.use;
  if (type != nullptr) *type = static_cast<QORAuthNameType>(use);
  name->realmId = QORRealm::systemRealmID;
  return qor_result::kOk;
}
