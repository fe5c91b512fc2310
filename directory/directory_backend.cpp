#include "directory/directory_backend.h"

#include <sodium.h>
#include <string.h>

#include <array>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "directory/directory_key.h"
#include "directory/distinguished_name.h"
#include "directory/principal_name.h"
#include "directory/search_filter.h"
#include "framework/agent/directory_settings.h"
#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/storage/protected_storage.h"

namespace {

// A keyed hash of a login and its password, under a key made once per process: equal for equal
// credentials, and of no use to anyone who reads the registry's keys for the password.
std::string credentialsDigest(const std::string& login, const std::string& password) {
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
    if (sodium_init() >= 0) randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, key.data(), key.size(), digest.size());
  const uint64_t loginLength = login.size();
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&loginLength),
                            sizeof loginLength);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(login.data()),
                            login.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

void wipe(std::string* secret) {
  if (!secret->empty()) explicit_bzero(&(*secret)[0], secret->size());
  secret->clear();
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

int notFound() {
  setErrorMessage("User/group is not found");
  return qor_result::kNotFound;
}

}  // namespace

QORAuthMDirectoryLocal::QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager)
    : QORAuthMDirectoryLocal(manager, DirectoryRegistry::processWide()) {}

QORAuthMDirectoryLocal::QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager,
                                               boost::shared_ptr<DirectoryRegistry> registry)
    : QORAuthMBaseLocal(manager), registry_(std::move(registry)) {}

QORAuthMDirectoryLocal::QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager,
                                               ConnectionFactory factory)
    : QORAuthMDirectoryLocal(manager, boost::make_shared<DirectoryRegistry>(
                                          std::move(factory), DirectoryPoolSettings())) {}

QORAuthMDirectoryLocal::~QORAuthMDirectoryLocal() = default;

QORAuthMDirectoryLocal::OperationScope::OperationScope(QORAuthMDirectoryLocal& backend)
    : backend_(backend) {
  if (backend_.operationDepth_++ == 0 && backend_.pool_) {
    backend_.server_ = std::make_unique<DirectoryServer>(backend_.pool_);
  }
}

QORAuthMDirectoryLocal::OperationScope::~OperationScope() {
  if (--backend_.operationDepth_ == 0) backend_.server_.reset();
}

const QORRealmList& QORAuthMDirectoryLocal::getWellKnownRealms() {
  static const QORRealmList none;
  return none;
}

int QORAuthMDirectoryLocal::init(boost::shared_ptr<QORRealm> record,
                                 boost::shared_ptr<QORAuthMBaseLocal> /*related*/) {
  const auto realm = boost::dynamic_pointer_cast<QORDirRealm>(record);
  if (!realm) {
    setErrorMessage("Realm %s is not a directory realm",
                    record ? record->id.toString().c_str() : "");
    return qor_result::kInvalidConfig;
  }
  realmName_ = realm->name;
  realmId_ = realm->id;
  bindDn_ = realm->credentials.login.get();
  RealmBinding::Source source = bindingSource(*realm);
  RealmBindings::Ptr binding = registry_->bindings().find(realm->id, source);
  if (binding) pool_ = registry_->bindExisting(realm->id, binding->key);
  if (!pool_) {
    const int rc = bindAnew(*realm, std::move(source), &binding);
    if (rc != qor_result::kOk) return rc;
  }
  sids_.emplace(binding->source.ownId);
  return QORAuthMBaseLocal::init(record, nullptr);
}

RealmBinding::Source QORAuthMDirectoryLocal::bindingSource(const QORDirRealm& realm) {
  RealmBinding::Source source;
  // Before anything is read from protected storage: a change after it makes the next request
  // bind anew.
  source.storage = QORProtectedStorage::version();
  source.name = realm.name;
  source.directory = realm.directory;
  source.directoryNumber = realm.directoryNumber;
  source.login = realm.credentials.login.get();
  source.ownId =
      realm.ownId.isPresent() && realm.ownId.get().isValid() ? realm.ownId.get() : realm.id;
  source.networkTimeoutMs = QORDirectorySettings::networkTimeoutMs();
  source.operationTimeoutMs = QORDirectorySettings::operationTimeoutMs();
  source.caCertificateFile = QORDirectorySettings::caCertificateFile();
  source.pageSize = QORDirectorySettings::pageSize();
  return source;
}

int QORAuthMDirectoryLocal::bindAnew(const QORDirRealm& realm, RealmBinding::Source source,
                                     RealmBindings::Ptr* made) {
  auto binding = boost::make_shared<RealmBinding>();
  std::string error;
  if (parseDirectoryLocation(realm.directory, realm.directoryNumber, &binding->location,
                             &error) != 0) {
    setErrorMessage("Directory realm '%s': %s", realmName_.c_str(), error.c_str());
    return qor_result::kInvalidConfig;
  }
  if (!isDn(bindDn_)) {
    setErrorMessage("Directory realm '%s': the login %s is not a DN", realmName_.c_str(),
                    bindDn_.c_str());
    return qor_result::kInvalidConfig;
  }

  std::string storedLogin;
  std::string password;
  if (QORProtectedStorage::getLogin(realm.id.toString(), &storedLogin, &password) < 0) {
    const std::string why = getErrorMessage();
    setErrorMessage("Directory realm '%s': its password cannot be read from protected storage: %s",
                    realmName_.c_str(), why.c_str());
    return qor_result::kNotImplemented;
  }
  // A bind DN with an empty password is an unauthenticated bind, which servers accept as
  // anonymous: a login must come with its password.
  if (!bindDn_.empty() && password.empty()) {
    wipe(&password);
    setErrorMessage(
        "Directory realm '%s': the login %s has no password in protected storage (set one with "
        "qorauth realms set %s --login DN --password-stdin)",
        realmName_.c_str(), bindDn_.c_str(), realm.id.toString().c_str());
    return qor_result::kInvalidConfig;
  }
  if (bindDn_.empty()) wipe(&password);

  LdapConnectionOptions options;
  options.servers = binding->location.servers;
  options.bindDn = bindDn_;
  options.networkTimeoutMs = source.networkTimeoutMs;
  options.operationTimeoutMs = source.operationTimeoutMs;
  options.caCertificateFile = source.caCertificateFile;
  binding->key = directoryKey(binding->location, credentialsDigest(bindDn_, password), options,
                              source.pageSize);
  options.password = password;
  wipe(&password);
  // The registry keeps the password in the pool's options only when it makes the pool, and
  // wipes this copy either way.
  pool_ = registry_->bind(realm.id, binding->key, &options, binding->location, source.pageSize);
  wipe(&options.password);
  binding->source = std::move(source);
  registry_->bindings().keep(realm.id, binding);
  *made = std::move(binding);
  return qor_result::kOk;
}

int QORAuthMDirectoryLocal::fail(const DirectoryResult& r) {
  const char* realm = realmName_.c_str();
  const char* text = r.text.c_str();
  switch (r.status) {
    case DirectoryStatus::kUnreachable:
      setErrorMessage("Directory realm '%s' cannot reach its directory: %s", realm, text);
      return qor_result::kNotImplemented;
    case DirectoryStatus::kTimedOut:
      setErrorMessage("Directory realm '%s': the directory did not answer in time: %s", realm,
                      text);
      return qor_result::kNotImplemented;
    case DirectoryStatus::kServiceLoginRefused:
      setErrorMessage("Directory realm '%s': the directory refused the service login %s: %s", realm,
                      bindDn_.empty() ? "(anonymous)" : bindDn_.c_str(), text);
      return qor_result::kNotImplemented;
    case DirectoryStatus::kInvalidCredentials:
      setErrorMessage("Directory realm '%s': %s", realm, text);
      return qor_result::kAuthFailed;
    case DirectoryStatus::kAnswerLost:  // changes go through failChange, which names them
    case DirectoryStatus::kAnswerLate:
      setErrorMessage("Directory realm '%s': a change may have been made: %s", realm, text);
      return qor_result::kChangeUncertain;
    case DirectoryStatus::kPasswordMustChange:
      setErrorMessage("Directory realm '%s': the password must be changed: %s", realm, text);
      return qor_result::kPasswordMustChange;
    case DirectoryStatus::kOk:
    case DirectoryStatus::kNoSuchObject:
    case DirectoryStatus::kSizeLimitExceeded:
    case DirectoryStatus::kFailed:
    case DirectoryStatus::kEntryExists:  // refusals of changes: failChange
    case DirectoryStatus::kNoSuchAttribute:
    case DirectoryStatus::kValueExists:
    case DirectoryStatus::kConstraintViolation:
    case DirectoryStatus::kSchemaViolation:
    case DirectoryStatus::kInsufficientAccess:
      break;
  }
  setErrorMessage("Directory realm '%s': %s", realm, text);
  return qor_result::kFailed;
}

// Directory names carry no domain: the realm id says where they belong.
QORAuthName QORAuthMDirectoryLocal::nameOf(const std::string& text) const {
  QORAuthName name;
  name.name.set(text);
  name.realmId = realmId_;
  return name;
}

std::string QORAuthMDirectoryLocal::principalFilter(bool group,
                                                    const std::string& condition) const {
  const std::string classes = group ? schema().groupFilter() : schema().userFilter();
  return condition.empty() ? classes : allOf({classes, condition});
}

DirectoryResult QORAuthMDirectoryLocal::prepare() {
  if (!QOR_ASSERT(server_)) {
    return DirectoryResult::failure(DirectoryStatus::kFailed, "the back end is bound to no realm, or no operation is under way");
  }
  DirectoryResult r = server_->prepare();
  if (r.ok()) sids_->setDirectoryDomain(server_->domainSid());
  return r;
}

std::string QORAuthMDirectoryLocal::nameOfEntry(const Found& found) const {
  return namingValueOf(found.entry,
                       found.group ? schema().groupNameAttribute : schema().userNameAttribute);
}

std::optional<QORSID> QORAuthMDirectoryLocal::sidOf(const Found& found) const {
  return sids_->sidOf(found.entry, found.group);
}

bool QORAuthMDirectoryLocal::admitted(const Found& found, std::optional<QORSID>* sid) const {
  return admitted(found.entry.dn, sids_->judge(found.entry, found.group), sid);
}

bool QORAuthMDirectoryLocal::admitted(const std::string& dn, DirectorySidRule::Judgement judged,
                                      std::optional<QORSID>* sid) const {
  if (!judged.refused) {
    if (sid != nullptr) *sid = std::move(judged.sid);
    return true;
  }
  const std::optional<QORSID>& directory = sids_->directoryDomain();
  Log("Directory realm '%s': the entry %s is refused: its SID %s lies outside the realm's "
      "domains (%s%s%s)",
      realmName_.c_str(), dn.c_str(), judged.sid->toString().c_str(),
      sids_->domain().toString().c_str(), directory ? ", " : "",
      directory ? directory->toString().c_str() : "");
  return false;
}

SearchRequest QORAuthMDirectoryLocal::principalSearch(const std::string& filter) const {
  SearchRequest request;
  request.base = server_->baseDn();
  request.filter = filter;
  request.attributes = schema().principalAttributes(false);
  for (const std::string& a : schema().principalAttributes(true)) request.attributes.push_back(a);
  return request;
}

DirectoryResult QORAuthMDirectoryLocal::findHolders(const std::string& name, bool users,
                                                    bool groups, std::vector<Found>* out) {
  std::vector<std::string> filters;
  if (users)
    filters.push_back(principalFilter(false, equalityFilter(schema().userNameAttribute, name)));
  if (groups)
    filters.push_back(principalFilter(true, equalityFilter(schema().groupNameAttribute, name)));
  std::vector<DirectoryEntry> entries;
  DirectoryResult r = server_->search(principalSearch(anyOf(filters)), &entries);
  if (!r.ok()) return r;
  std::vector<Found> userHits;
  std::vector<Found> groupHits;
  for (DirectoryEntry& entry : entries) {
    const bool group = groups && (!users || schema().isGroup(entry));
    if (!group && schema().isNotUser(entry)) continue;
    Found found{std::move(entry), group};
    // The server compares names by its own matching rule; an entry only reached through
    // another of its attributes is not this name's.
    if (!found.entry.has(group ? schema().groupNameAttribute : schema().userNameAttribute))
      continue;
    (group ? groupHits : userHits).push_back(std::move(found));
  }
  out->clear();
  for (Found& f : userHits) out->push_back(std::move(f));
  for (Found& f : groupHits) out->push_back(std::move(f));
  return r;
}

// Users first: Unix directories commonly give a user and its private group one name, and the
// name means the user. Asked by the name alone first, which a server answers from the name's
// index without its classes'; an answer that only the classes' filter can settle is asked
// again with it (findHolders).
DirectoryResult QORAuthMDirectoryLocal::findByName(const std::string& name, bool users, bool groups,
                                                   std::vector<Found>* out) {
  bool settled = false;
  DirectoryResult r = findByNameAlone(name, users, groups, out, &settled);
  if (settled || (!r.ok() && r.status != DirectoryStatus::kSizeLimitExceeded)) return r;
  std::vector<Found> holders;
  r = findHolders(name, users, groups, &holders);
  if (!r.ok()) return r;
  out->clear();
  for (Found& found : holders) {
    if (sameName(nameOfEntry(found), name) && admitted(found)) out->push_back(std::move(found));
  }
  return r;
}

namespace {

// Whether the entry's classes can be judged here as the server judges them: by name. A class
// written as its OID, or classes that the service login may not read, only the server can
// match.
bool classesReadable(const DirectoryEntry& entry) {
  const std::vector<std::string>& classes = entry.values("objectclass");
  if (classes.empty()) return false;
  for (const std::string& c : classes) {
    if (c.empty() || (c[0] >= '0' && c[0] <= '9')) return false;
  }
  return true;
}

}  // namespace

// What the classes' filter would keep of the entries holding the name in either naming
// attribute: an entry of a group class is a group (as findHolders takes it), else of a user
// class a user, else nobody, and its own name is the name asked for. Whether the server matched
// the name is only certain when the entry's name is the very text asked for: a name equal only
// by case or spaces depends on the attribute's matching rule, and leaves *settled false.
DirectoryResult QORAuthMDirectoryLocal::findByNameAlone(const std::string& name, bool users,
                                                        bool groups, std::vector<Found>* out,
                                                        bool* settled) {
  *settled = false;
  std::vector<std::string> terms;
  if (users) terms.push_back(equalityFilter(schema().userNameAttribute, name));
  if (groups && (!users || schema().groupNameAttribute != schema().userNameAttribute)) {
    terms.push_back(equalityFilter(schema().groupNameAttribute, name));
  }
  std::vector<DirectoryEntry> entries;
  DirectoryResult r = server_->search(principalSearch(anyOf(terms)), &entries);
  if (!r.ok()) return r;
  std::vector<Found> userHits;
  std::vector<Found> groupHits;
  for (DirectoryEntry& entry : entries) {
    if (!classesReadable(entry)) return r;
    const bool group = groups && schema().isGroup(entry);
    if (!group && (!users || !schema().isUser(entry) || schema().isNotUser(entry))) continue;
    Found found{std::move(entry), group};
    const std::string own = nameOfEntry(found);
    if (own.empty() || !sameName(own, name)) continue;
    if (own != name) return r;
    (group ? groupHits : userHits).push_back(std::move(found));
  }
  *settled = true;
  out->clear();
  for (Found& f : userHits) {
    if (admitted(f)) out->push_back(std::move(f));
  }
  for (Found& f : groupHits) {
    if (admitted(f)) out->push_back(std::move(f));
  }
  return r;
}

// A SID of the own domain names a POSIX id; any other is looked for as objectSid (and sambaSID
// where the schema may hold it). Either way only entries whose SID by the rule is this SID count:
// an entry with an objectSid is not also reached through its uidNumber.
DirectoryResult QORAuthMDirectoryLocal::findBySid(const QORSID& sid, std::vector<Found>* out) {
  out->clear();
  // No entry can hold a SID that the realm may not take: the server is not asked for one.
  if (!sids_->mayClaim(sid)) return DirectoryResult::success();
  SearchRequest request = principalSearch(std::string());
  std::optional<bool> onlyGroups;
  if (const auto posix = sids_->posixIdOf(sid)) {
    onlyGroups = posix->group;
    request.filter = principalFilter(
        posix->group,
        equalityFilter(posix->group ? "gidNumber" : "uidNumber", std::to_string(posix->id)));
  } else {
    std::vector<std::string> bySid = {equalityFilter("objectSid", sid.toBinary())};
    if (schema().profile != SchemaProfile::kActiveDirectory) {
      bySid.push_back(equalityFilter("sambaSID", sid.toString()));
    }
    request.filter = allOf({anyOf({schema().userFilter(), schema().groupFilter()}), anyOf(bySid)});
  }
  std::vector<DirectoryEntry> entries;
  DirectoryResult r = server_->search(request, &entries);
  if (!r.ok()) return r;
  for (DirectoryEntry& entry : entries) {
    const bool group = onlyGroups ? *onlyGroups : schema().isGroup(entry);
    if (!group && schema().isNotUser(entry)) continue;
    Found found{std::move(entry), group};
    const std::optional<QORSID> own = sidOf(found);
    if (own && *own == sid && !nameOfEntry(found).empty()) out->push_back(std::move(found));
  }
  return r;
}

int QORAuthMDirectoryLocal::getSID(QORSID* sid, const QORAuthName& name) {
  if (!QOR_ASSERT(sid != nullptr) || !QOR_ASSERT(pool_)) return invalidArgument();
  OperationScope operation(*this);
  const std::string& text = name.name.get();
  if (text.empty() || holdsNul(text)) return notFound();
  DirectoryResult r = prepare();
  std::vector<Found> found;
  if (r.ok()) r = findByName(text, true, true, &found);
  if (!r.ok()) return fail(r);
  for (const Found& f : found) {
    if (const std::optional<QORSID> s = sidOf(f)) {
      *sid = *s;
      return qor_result::kOk;
    }
  }
  return notFound();
}

// A SID that cannot be this directory's (no account SID S-1-5-21-X-Y-Z-RID: the system realm's
// S-1-22-..., the agent's S-1-5-18, a built-in group S-1-5-32-...) is answered at once, so a
// search over every realm never waits for a directory that is down, and the realms that own
// those SIDs answer them. Only for a SID of its own domain does the realm claim it while the
// directory cannot be reached: -7 with the realm id in the name stops the search there, since
// no other realm can answer for it.
int QORAuthMDirectoryLocal::getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                                        const QORGUID* /*realmId*/) {
  if (!QOR_ASSERT(name != nullptr) || !QOR_ASSERT(pool_)) return invalidArgument();
  if (!isAccountSid(sid)) return notFound();
  OperationScope operation(*this);
  const bool own = sids_->inOwnDomain(sid);
  DirectoryResult r = prepare();
  std::vector<Found> found;
  if (r.ok()) r = findBySid(sid, &found);
  if (!r.ok()) {
    if (!own) return notFound();
    const int code = fail(r);
    if (r.unavailable()) name->realmId = realmId_;
    return code;
  }
  if (found.empty()) return notFound();
  *name = nameOf(nameOfEntry(found.front()));
  if (type != nullptr) *type = found.front().group ? QORAuthNameTypeGroup : QORAuthNameTypeUser;
  return qor_result::kOk;
}
