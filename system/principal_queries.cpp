// User and group queries of the system back end: operating-system records turned into
// directory-like principals of the system realm.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <boost/make_shared.hpp>

#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/security/realm.h"
#include "framework/security/security_principal.h"
#include "framework/base/string_util.h"
#include "framework/messages/principal_batches.h"
#include "framework/accounts/user_manager.h"
#include "system/record_arena.h"
#include "system/system_backend.h"

namespace {

// Sub-authority that tells Unix users from Unix groups under authority 22.
constexpr uint32_t kUnixUserKind = 1;
constexpr uint32_t kUnixGroupKind = 2;
constexpr uint64_t kUnixAuthority = 22;

QORAuthName systemName(std::string_view text) {
  QORAuthName name;
  name.name.set(std::string(text));
  name.domain.set(std::string());
  name.realmId = QORRealm::systemRealmID;
  return name;
}

// A system name made in place at the end of `names`.
void appendSystemName(QORAuthNameSet::sequence_type* names, std::string_view text) {
  QORAuthName& name = names->emplace_back();
  name.name.set(std::string(text));
  name.domain.set(std::string());
  name.realmId = QORRealm::systemRealmID;
}

// Attributes a principal of each kind can carry, so that its set is made once at its size.
constexpr size_t kUserAttributes = 5;
constexpr size_t kGroupAttributes = 4;

// Which attributes the caller asked for, decided once per query rather than per record.
struct Selection {
  bool objectSid = false;
  bool cn = false;
  bool name = false;
  bool description = false;
  bool objectClass = false;

  explicit Selection(const QORAttributeList* attributes) {
    if (attributes == nullptr) return;
    const bool all = attributes->empty();
    std::set<std::string> requested;
    for (const std::string& a : *attributes) requested.insert(toLower(a));
    auto wants = [&](const char* attribute) { return all || requested.count(attribute) != 0; };
    objectSid = wants("objectsid");
    cn = wants("cn");
    name = wants("name");
    description = wants("description");
    objectClass = wants("objectclass");
  }

  bool none() const { return !objectSid && !cn && !name && !description && !objectClass; }
};

// The attributes of one principal share one record of the arena; each attribute of the
// principal's set points into it and keeps it alive.
using AttributeBlock = boost::container::static_vector<QORNamedOpStrListProperty, kUserAttributes>;
static_assert(kGroupAttributes <= kUserAttributes, "a group's attributes must fit the block");

// A principal being made, with the block its attributes go to (none when none are asked for).
// Attributes are added in their set's order (see addAttributes), so the set takes them as its
// sorted sequence at the end, with no search and no name compared per attribute.
struct Made {
  boost::shared_ptr<QORSecurityPrincipal> principal;
  boost::shared_ptr<AttributeBlock> block;
  QORAttributeSet::sequence_type attributes;

  void add(bool requested, const char* attribute, std::string_view value) {
    if (!requested || value.empty() || !block) return;
    place(attribute, std::string(value));
  }
  void add(bool requested, const char* attribute, std::string&& value) {
    if (!requested || value.empty() || !block) return;
    place(attribute, std::move(value));
  }
  // The attributes added become the principal's set.
  void finish() {
    if (principal && !attributes.empty()) {
      principal->attributes.adopt_sequence(boost::container::ordered_unique_range,
                                           std::move(attributes));
    }
  }

 private:
  void place(const char* attribute, std::string value) {
    QORNamedOpStrListProperty& property = block->emplace_back(attribute);
    property.setOne(std::move(value));
    attributes.emplace_back(block, &property);
  }
};

// The system names of `texts` become `set` (empty before): sorted and made unique as texts
// first, so that the set takes them as its sorted sequence, with no search and no name
// compared per insert. The names share their domain and realm, so the texts' byte order is
// the set's order.
void adoptNames(QORAuthNameSet* set, std::vector<std::string_view>* texts) {
  std::sort(texts->begin(), texts->end());
  texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
  QORAuthNameSet::sequence_type names;
  names.reserve(texts->size());
  for (std::string_view text : *texts) appendSystemName(&names, text);
  set->adopt_sequence(boost::container::ordered_unique_range, std::move(names));
}

// The same for member names of a group record, which a std::set keeps sorted and unique.
void adoptNames(QORAuthNameSet* set, const std::set<std::string>& sortedTexts) {
  QORAuthNameSet::sequence_type names;
  names.reserve(sortedTexts.size());
  for (const std::string& text : sortedTexts) appendSystemName(&names, text);
  set->adopt_sequence(boost::container::ordered_unique_range, std::move(names));
}

enum class Filter { None, Name, Description, Unknown };

Filter filterOf(const std::string& attribute) {
  if (attribute.empty()) return Filter::None;
  if (attribute == "name" || attribute == "displayname") return Filter::Name;
  if (attribute == "description") return Filter::Description;
  return Filter::Unknown;
}

bool matches(const std::string& pattern, std::string_view value) {
  return fnmatchU(pattern, std::string(value), QOR_FNM_CASEFOLD) == 0;
}

// What every conversion of one query shares.
struct Context {
  QORAuthMSystemLocal& backend;
  Selection selection;
  Filter filter;
  std::string pattern;
  QORRecordArena arena;
  std::vector<std::string_view> names;  // a record's member names while it is made
};

// About what a principal and its attributes take of their query's arena, control blocks
// included.
constexpr size_t kRecordBytes = 720;

// The arena's first block: room for every record when each one fetched is answered, a small
// start when a pattern drops most of them (the block lives as long as any record kept from it).
size_t arenaBytes(size_t fetched, const std::string& pattern) {
  constexpr size_t kPatternStart = 64;
  return (pattern.empty() ? fetched : std::min(fetched, kPatternStart)) * kRecordBytes;
}

// Records of one arena in a listing: about a batch (principal_batches.h), as many as are alive
// at once while they are handed on. An arena goes only with the last of its records, so a
// listing takes a new one every so many records, and those handed on free theirs.
constexpr size_t kRecordsPerArena = 256;

// The SID of a record: from its own id where it has one, since a name lookup finds the user
// first and Linux commonly gives a user and its private group one name. A record without id
// falls back to the lookup by name. Empty when neither gives a SID.
std::string sidBytes(Context& context, int64_t id, uint32_t kind, std::string_view name) {
  if (id >= 0 && id <= static_cast<int64_t>(UINT32_MAX)) {
    const uint32_t subAuthorities[] = {kind, static_cast<uint32_t>(id)};
    uint8_t bytes[QORSID::kMaxBinaryLength];
    const size_t length =
        QORSID::toBinary(kUnixAuthority, subAuthorities, 2, bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }
  QORSID sid;
  if (context.backend.getSID(&sid, QORAuthName(std::string(name), std::string())) != 0) {
    return std::string();
  }
  return sid.toBinary();
}

// The record of a user or group with its name; empty when the name filter drops it.
Made makePrincipal(Context& context, std::string_view name, size_t attributes) {
  if (context.filter == Filter::Name && !matches(context.pattern, name)) return Made();
  Made made{context.arena.make<QORSecurityPrincipal>(), nullptr, {}};
  made.principal->name = systemName(name);
  if (!context.selection.none()) {
    made.attributes.reserve(attributes);
    made.block = context.arena.make<AttributeBlock>();
  }
  return made;
}

// The attributes asked for, in the attribute set's order (names compared byte by byte).
void addAttributes(Context& context, Made& made, std::string_view name, int64_t id,
                   uint32_t kind, std::string_view description, const char* objectClass) {
  const Selection& selection = context.selection;
  made.add(selection.cn, "cn", name);
  made.add(selection.description, "description", description);
  made.add(selection.name, "name", name);
  made.add(selection.objectClass, "objectClass", std::string_view(objectClass));
  if (selection.objectSid) made.add(true, "objectSid", sidBytes(context, id, kind, name));
  made.finish();
}

// The user is read in place (user_manager.h): only what the principal keeps is copied.
boost::shared_ptr<QORSecurityPrincipal> convertUser(Context& context, const QORUserView& user) {
  if (context.filter == Filter::Description && !matches(context.pattern, user.description)) {
    return nullptr;
  }
  Made made = makePrincipal(context, user.name, kUserAttributes);
  if (!made.principal) return nullptr;
  addAttributes(context, made, user.name, user.id, kUnixUserKind, user.description, "user");
  std::vector<std::string_view>& memberOf = context.names;
  memberOf.clear();
  if (!user.primaryGroupUnset()) memberOf.push_back(user.primaryGroup.name);
  for (size_t i = 0; i < user.groupCount; ++i) memberOf.push_back(user.groups[i].name);
  adoptNames(&made.principal->memberOf, &memberOf);
  return made.principal;
}

// For each group name, the other groups that name it among their member groups: one pass over
// all groups per query, where asking every other group for each group converted would grow
// with the square of their number.
using MemberOfIndex = std::unordered_map<std::string, std::vector<const std::string*>>;

MemberOfIndex indexMemberOf(const std::vector<QORGroup>& groups) {
  MemberOfIndex index;
  for (const QORGroup& group : groups) {
    for (const std::string& member : group.memberGroups) {
      if (member != group.name) index[member].push_back(&group.name);
    }
  }
  return index;
}

boost::shared_ptr<QORSecurityPrincipal> convertGroup(Context& context, const MemberOfIndex& index,
                                                     const QORGroup& group) {
  Made made = makePrincipal(context, group.name, kGroupAttributes);
  if (!made.principal) return nullptr;
  addAttributes(context, made, group.name, group.id, kUnixGroupKind, std::string(), "group");
  QORSecurityPrincipal* principal = made.principal.get();
  auto parents = index.find(group.name);
  if (parents != index.end()) {
    std::vector<std::string_view>& memberOf = context.names;
    memberOf.clear();
    for (const std::string* parent : parents->second) memberOf.push_back(*parent);
    adoptNames(&principal->memberOf, &memberOf);
  }
  adoptNames(&principal->memberGroups, group.memberGroups);
  adoptNames(&principal->memberUsers, group.memberUsers);
  return made.principal;
}

// The user manager's answer as this back end's result; messages carry the name asked for.
int failure(int code, const std::string& name) {
  if (code == QOR_USERM_NOT_FOUND) {
    setErrorMessage("Cannot find principal %s.", name.c_str());
    return qor_result::kNotFound;
  }
  setErrorMessage("Cannot get principal(s). The error was %d.", code);
  return qor_result::kNotImplemented;
}

// A NUL would be cut off on the way into NSS, so that "jdoe\0x" would answer for jdoe.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Principals go on as they are made (principal_batches.h): a listing of every user holds one
// user's record at a time, beside the user manager's index of the groups.
[[nodiscard]] int queryUsers(QORAuthMSystemLocal& backend, QORUserM& userManager,
                             QORPrincipalSet* out, const std::string& key,
                             const std::string& attribute, const std::string& pattern,
                             const QORAttributeList* attributes) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  if (holdsNul(key)) return failure(QOR_USERM_NOT_FOUND, key);
  if (filterOf(attribute) == Filter::Unknown) return qor_result::kOk;
  int stopped = qor_result::kOk;
  auto listUser = [&](Context& context, const QORUserView& user) {
    auto principal = convertUser(context, user);
    if (principal) stopped = qorListPrincipal(out, std::move(principal));
    return stopped;
  };
  if (key.empty()) {
    const size_t arenaSize = arenaBytes(kRecordsPerArena, pattern);
    Context context{backend, Selection(attributes), filterOf(attribute), pattern,
                    QORRecordArena(arenaSize), {}};
    size_t visited = 0;
    const int code = userManager.visitUserViews([&](const QORUserView& user) {
      if (++visited % kRecordsPerArena == 0) context.arena = QORRecordArena(arenaSize);
      return listUser(context, user);
    });
    if (stopped != qor_result::kOk) return stopped;
    return code == 0 ? qor_result::kOk : failure(code, key);
  }
  std::vector<QORUser> users;
  const int code = userManager.getUser(&users, QORUserNameID(key, -1));
  if (code != 0) return failure(code, key);
  Context context{backend, Selection(attributes), filterOf(attribute), pattern,
                  QORRecordArena(arenaBytes(users.size(), pattern)), {}};
  std::vector<QORUserView::Group> groups;
  for (const QORUser& user : users) {
    if (listUser(context, QORUserView::of(user, &groups)) != qor_result::kOk) return stopped;
  }
  return qor_result::kOk;
}

[[nodiscard]] int queryGroups(QORAuthMSystemLocal& backend, QORUserM& userManager,
                              QORPrincipalSet* out, const std::string& key,
                              const std::string& attribute, const std::string& pattern,
                              const QORAttributeList* attributes) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  if (holdsNul(key)) return failure(QOR_USERM_NOT_FOUND, key);
  std::vector<QORGroup> groups;
  const int code = userManager.getGroup(&groups, QORGroupNameID(key, -1));
  if (code != 0) return failure(code, key);

  const size_t arenaSize = arenaBytes(std::min(groups.size(), kRecordsPerArena), pattern);
  Context context{backend, Selection(attributes), filterOf(attribute), pattern,
                  QORRecordArena(arenaSize), {}};
  if (context.filter == Filter::Unknown) return qor_result::kOk;
  // memberOf needs every group. An empty key has fetched them all already; asking again would
  // read the same list a second time.
  std::vector<QORGroup> fetchedAll;
  const std::vector<QORGroup>* all = &groups;
  if (!key.empty()) {
    userManager.getGroup(&fetchedAll, QORGroupNameID(std::string(), -1));
    all = &fetchedAll;
  }
  const MemberOfIndex index = indexMemberOf(*all);
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0 && i % kRecordsPerArena == 0) context.arena = QORRecordArena(arenaSize);
    auto principal = convertGroup(context, index, groups[i]);
    if (!principal) continue;
    if (const int stopped = qorListPrincipal(out, std::move(principal))) return stopped;
  }
  return qor_result::kOk;
}

}  // namespace

int QORAuthMSystemLocal::getUser(QORPrincipalSet* out, const std::string& attribute,
                                 const std::string& pattern, const QORGUID& /*realmId*/,
                                 const QORAttributeList* attributes) {
  if (!QOR_ASSERT(userManager_)) return invalidArgument();
  return queryUsers(*this, *userManager_, out, std::string(), attribute, pattern, attributes);
}

int QORAuthMSystemLocal::getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
                                 const QORAuthName& name) {
  if (!QOR_ASSERT(userManager_)) return invalidArgument();
  return queryUsers(*this, *userManager_, out, name.name.get(), std::string(), std::string(),
                    attributes);
}

int QORAuthMSystemLocal::getGroup(QORPrincipalSet* out, const std::string& attribute,
                                  const std::string& pattern, const QORGUID& /*realmId*/,
                                  const QORAttributeList* attributes) {
  if (!QOR_ASSERT(userManager_)) return invalidArgument();
  return queryGroups(*this, *userManager_, out, std::string(), attribute, pattern, attributes);
}

int QORAuthMSystemLocal::getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
                                  const QORAuthName& name) {
  if (!QOR_ASSERT(userManager_)) return invalidArgument();
  return queryGroups(*this, *userManager_, out, name.name.get(), std::string(), std::string(),
                     attributes);
}
