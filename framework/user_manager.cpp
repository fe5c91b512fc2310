/*
 * Answers questions about local accounts from the user and group databases and checks passwords
 * through PAM. It changes no account: the add, edit, delete and membership calls end in
 * notSupported with -7. An unset key reads both databases whole and joins them in memory, while a
 * name or id leads to single lookups. Authentication resolves the name to a local account, lets
 * PAM judge the password and then builds the token's SIDs from the uid and gids. Database and PAM
 * failures leave their reason with setErrorMessage and return a nonzero code.
 */
#include "framework/user_manager.h"

#include <security/pam_appl.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "framework/error.h"
#include "framework/local_account_name.h"
#include "framework/nss_accounts.h"
#include "framework/qor_assert.h"
#include "framework/settings.h"

namespace {

constexpr uint64_t kUnixAuthority = 22;

// The first value, 1 for users and 2 for groups, keeps the number ranges apart: uid 1000 gives {1,
// 1000} and gid 1000 gives {2, 1000}, so their SIDs differ.
QORSID userSid(uint32_t uid) { return QORSID(kUnixAuthority, {1, uid}); }
QORSID groupSid(uint32_t gid) { return QORSID(kUnixAuthority, {2, gid}); }

int notSupported() {
  setErrorMessage("Changing operating-system accounts is not supported");
  return -7;
}

int databaseFailure(const char* what, int error) {
  setErrorMessage("Cannot read the %s database: %s", what, qor_nss::reasonText(error).c_str());
  return -1;
}

// A name no account database can hold: looking it up would only mislead (a NUL byte would cut
// it short and find another account).
bool implausibleName(const std::string& name) {
  return name.empty() || name.size() > qor_account::kMaxNameLength ||
         name.find('\0') != std::string::npos;
}

// Without a comma, find gives npos and substr keeps the whole field: "Backup,Room 5" becomes
// "Backup", and "Backup" stays as it is. An empty primaryName means the gid could not be named;
// the primary group still carries its id.
QORUser makeUser(const qor_nss::User& u, const std::string& primaryName,
                 std::vector<QORGroupNameID> groups) {
  QORUser user;
  user.name = u.name;
  user.id = u.uid;
  // GECOS holds "full name,room,phone,..."; the full name is the account's description.
  user.description = u.gecos.substr(0, u.gecos.find(','));
  user.primaryGroup = QORGroupNameID(primaryName, u.gid);
  user.groups = std::move(groups);
  return user;
}

// groupOnlyNames must hold names that belong to a group and to no user. Every other member is
// filed as a user, even one found in neither database, so none is dropped.
QORGroup makeGroup(const qor_nss::Group& g, const std::set<std::string>& groupOnlyNames) {
  QORGroup group;
  group.name = g.name;
  group.id = g.gid;
  for (const std::string& member : g.members) {
    if (groupOnlyNames.count(member) != 0)
      group.memberGroups.insert(member);
    else
      group.memberUsers.insert(member);
  }
  return group;
}

// Everything one needs from one pass over the groups: names by id and, for each user name,
// the groups that list it.
struct GroupIndex {
  std::map<uint32_t, std::string> nameOf;
  std::map<std::string, std::vector<QORGroupNameID>> groupsOfUser;

  explicit GroupIndex(const std::vector<qor_nss::Group>& groups) {
    for (const qor_nss::Group& g : groups) {
      nameOf.emplace(g.gid, g.name);
      for (const std::string& member : g.members)
        groupsOfUser[member].push_back(QORGroupNameID(g.name, g.gid));
    }
  }

  std::string name(uint32_t gid) const {
    const auto it = nameOf.find(gid);
    return it == nameOf.end() ? std::string() : it->second;
  }

  // The supplementary groups of a user: each group once, the primary one left out.
  std::vector<QORGroupNameID> supplementary(const qor_nss::User& u) const {
    std::vector<QORGroupNameID> out;
    const auto it = groupsOfUser.find(u.name);
    if (it == groupsOfUser.end()) return out;
    // Starting with the primary gid makes it count as already listed. For primary gid 100 and
    // listed ids 100, 27, 27, insert succeeds once, for the first 27, and the result holds that
    // one group.
    std::set<int64_t> seen{u.gid};
    for (const QORGroupNameID& g : it->second)
      if (seen.insert(g.id).second) out.push_back(g);
    return out;
  }
};

// Both databases are read before the first record is appended, so a failure leaves *out as it was.
// The index spares a group lookup for each user.
int allUserRecords(std::vector<QORUser>* out) {
  std::vector<qor_nss::User> users;
  std::vector<qor_nss::Group> groups;
  if (const int rc = qor_nss::allUsers(&users)) return databaseFailure("user", rc);
  if (const int rc = qor_nss::allGroups(&groups)) return databaseFailure("group", rc);
  const GroupIndex index(groups);
  for (const qor_nss::User& u : users)
    out->push_back(makeUser(u, index.name(u.gid), index.supplementary(u)));
  return 0;
}

// A missing group and a failed lookup both give an empty name, so a gid that cannot be named does
// not fail the whole user record.
std::string groupName(uint32_t gid) {
  qor_nss::Group g;
  int error = 0;
  return qor_nss::groupById(gid, &g, &error) == qor_nss::Result::Found ? g.name : std::string();
}

// A name takes precedence over the id. An implausible name or an id outside the 32-bit range skips
// the lookup and ends as not found.
int oneUserRecord(std::vector<QORUser>* out, const QORUserNameID& key) {
  qor_nss::User u;
  int error = 0;
  qor_nss::Result found = qor_nss::Result::NotFound;
  if (!key.name.empty()) {
    if (!implausibleName(key.name)) found = qor_nss::userByName(key.name, &u, &error);
  } else if (key.id >= 0 && key.id <= UINT32_MAX) {
    // The range check must come before this cast: 4294967296 would otherwise wrap to 0 and find
    // the account with uid 0.
    found = qor_nss::userById(static_cast<uint32_t>(key.id), &u, &error);
  }
  if (found == qor_nss::Result::Failed) return databaseFailure("user", error);
  if (found == qor_nss::Result::NotFound) {
    setErrorMessage("No such user");
    return QOR_USERM_NOT_FOUND;
  }
  std::vector<uint32_t> ids;
  if (const int rc = qor_nss::groupIdsOf(u.name, u.gid, &ids)) return databaseFailure("group", rc);
  std::vector<QORGroupNameID> groups;
  std::set<uint32_t> seen{u.gid};
  for (uint32_t gid : ids)
    if (seen.insert(gid).second) groups.push_back(QORGroupNameID(groupName(gid), gid));
  out->push_back(makeUser(u, groupName(u.gid), std::move(groups)));
  return 0;
}

int allGroupRecords(std::vector<QORGroup>* out) {
  std::vector<qor_nss::User> users;
  std::vector<qor_nss::Group> groups;
  if (const int rc = qor_nss::allUsers(&users)) return databaseFailure("user", rc);
  if (const int rc = qor_nss::allGroups(&groups)) return databaseFailure("group", rc);
  std::set<std::string> groupOnly;
  for (const qor_nss::Group& g : groups) groupOnly.insert(g.name);
  // User names must come out after all group names have gone in. With groups staff and ops and a
  // user ops, staff alone remains, so a member called ops is filed as a user.
  for (const qor_nss::User& u : users) groupOnly.erase(u.name);
  for (const qor_nss::Group& g : groups) out->push_back(makeGroup(g, groupOnly));
  return 0;
}

// For one group, each member is looked up: a member that names a group and no user is a
// member group.
int oneGroupRecord(std::vector<QORGroup>* out, const QORGroupNameID& key) {
  qor_nss::Group g;
  int error = 0;
  qor_nss::Result found = qor_nss::Result::NotFound;
  if (!key.name.empty()) {
    if (!implausibleName(key.name)) found = qor_nss::groupByName(key.name, &g, &error);
  } else if (key.id >= 0 && key.id <= UINT32_MAX) {
    found = qor_nss::groupById(static_cast<uint32_t>(key.id), &g, &error);
  }
  if (found == qor_nss::Result::Failed) return databaseFailure("group", error);
  if (found == qor_nss::Result::NotFound) {
    setErrorMessage("No such group");
    return QOR_USERM_NOT_FOUND;
  }
  std::set<std::string> groupOnly;
  for (const std::string& member : g.members) {
    qor_nss::User u;
    const qor_nss::Result asUser = qor_nss::userByName(member, &u, &error);
    if (asUser == qor_nss::Result::Failed) return databaseFailure("user", error);
    // The user lookup settles the matter first, so a name that both databases hold counts as a
    // user, as in allGroupRecords.
    if (asUser == qor_nss::Result::Found) continue;
    qor_nss::Group other;
    const qor_nss::Result asGroup = qor_nss::groupByName(member, &other, &error);
    if (asGroup == qor_nss::Result::Failed) return databaseFailure("group", error);
    if (asGroup == qor_nss::Result::Found) groupOnly.insert(member);
  }
  out->push_back(makeGroup(g, groupOnly));
  return 0;
}

// PAM's conversation: the password for every hidden prompt, notes and errors acknowledged,
// anything else (a visible prompt asks for something we do not have) refused.
int converse(int count, const struct pam_message** messages, struct pam_response** replies,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || replies == nullptr) return PAM_CONV_ERR;
  const char* password = static_cast<const char*>(data);
  // calloc leaves each resp null: notes need no reply text, and the cleanup below skips null
  // entries. The array and the strdup copies come from the C allocator because PAM releases them
  // with free.
  auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  int rc = PAM_SUCCESS;
  for (int i = 0; i < count && rc == PAM_SUCCESS; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answers[i].resp = strdup(password);
        if (answers[i].resp == nullptr) rc = PAM_BUF_ERR;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        rc = PAM_CONV_ERR;
    }
  }
  // On an error PAM does not take the replies, so the password copies made so far are wiped and
  // freed here, and *replies stays unset.
  if (rc != PAM_SUCCESS) {
    for (int i = 0; i < count; ++i) {
      if (answers[i].resp == nullptr) continue;
      sodium_memzero(answers[i].resp, strlen(answers[i].resp));
      free(answers[i].resp);
    }
    free(answers);
    return rc;
  }
  *replies = answers;  // PAM owns the answers from here on, and wipes them
  return PAM_SUCCESS;
}

// Ends the PAM transaction on every path.
struct PamSession {
  pam_handle_t* handle = nullptr;
  // The latest PAM result, which pam_end hands to the modules' cleanup functions.
  int status = PAM_SUCCESS;
  ~PamSession() {
    if (handle != nullptr) pam_end(handle, status);
  }
};

// Returns 0 when PAM accepts, -1 when the check could not be started and -2 when PAM refuses or
// fails during it.
int checkPassword(const std::string& user, const std::string& password) {
  const std::string service = QORSettings::pamService();
  if (service.empty() || service.find('\0') != std::string::npos) {
    setErrorMessage("No PAM service is configured for password checks");
    return -1;
  }
  // The conversation keeps a pointer into password, not a copy, so the string must stay unchanged
  // until the transaction ends. Being declared before pam, it also outlives the pam_end call in
  // pam's destructor.
  const pam_conv conversation = {converse, const_cast<char*>(password.c_str())};
  PamSession pam;
  pam.status = pam_start(service.c_str(), user.c_str(), &conversation, &pam.handle);
  if (pam.status != PAM_SUCCESS) {
    setErrorMessage("Cannot start PAM service %s: %s", service.c_str(),
                    pam_strerror(pam.handle, pam.status));
    return -1;
  }
  pam.status = pam_authenticate(pam.handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: here the PAM modules apply account rules such as expiry, and a
  // refusal also ends with -2.
  if (pam.status == PAM_SUCCESS) pam.status = pam_acct_mgmt(pam.handle, PAM_SILENT);
  if (pam.status != PAM_SUCCESS) {
    setErrorMessage("Authentication of %s failed: %s", user.c_str(),
                    pam_strerror(pam.handle, pam.status));
    return -2;
  }
  return 0;
}

}  // namespace

QORUserM::~QORUserM() = default;

QORUserMLocal::QORUserMLocal(QORAccessProviderPtr accessProvider)
    : accessProvider_(std::move(accessProvider)) {}

QORUserMLocal::~QORUserMLocal() = default;

int QORUserMLocal::groupDelUser(const QORGroupNameID&, const QORUserNameID&) {
  return notSupported();
}
int QORUserMLocal::addUser(const QORUser&, const std::string&) { return notSupported(); }
int QORUserMLocal::delUser(const QORUserNameID&) { return notSupported(); }
int QORUserMLocal::editUser(const QORUserNameID&, const QORUser&, const std::string&) {
  return notSupported();
}
int QORUserMLocal::delGroup(const QORGroupNameID&) { return notSupported(); }
int QORUserMLocal::addGroup(const QORGroup&) { return notSupported(); }
int QORUserMLocal::groupAddUser(const QORGroupNameID&, const QORUserNameID&) {
  return notSupported();
}
int QORUserMLocal::editGroup(const QORGroupNameID&, const QORGroup&) { return notSupported(); }
int QORUserMLocal::groupSetUsers(const QORGroupNameID&, const std::vector<QORUserNameID>&) {
  return notSupported();
}

int QORUserMLocal::getUser(std::vector<QORUser>* out, const QORUserNameID& key) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  // An empty name with id -1 asks for the full list. Another negative id, such as -2, goes on to
  // oneUserRecord and ends as not found.
  if (key.name.empty() && key.id == -1) return allUserRecords(out);
  return oneUserRecord(out, key);
}

int QORUserMLocal::getGroup(std::vector<QORGroup>* out, const QORGroupNameID& key) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  if (key.isUnset()) return allGroupRecords(out);
  return oneGroupRecord(out, key);
}

int QORUserMLocal::getLimits(QORUserLimits* out) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  out->maxNameLength = static_cast<int>(qor_account::kMaxNameLength);
  return 0;
}

// The token is written only after the name, the password check and the group list have all
// succeeded, so a failure in them leaves it untouched. The key's id plays no part; the account is
// found by name.
int QORUserMLocal::authenticate(QORToken* token, const QORUserNameID& user,
                                const std::string& password, const std::string& /*extra*/) {
  if (!QOR_ASSERT(token != nullptr)) return invalidArgument();
  std::string name;
  switch (qor_account::localAccountName(user.name, &name)) {
    case qor_account::NameCheck::Local:
      break;
    case qor_account::NameCheck::BadName:
      setErrorMessage("Invalid user name");
      return QOR_USERM_NOT_FOUND;
    case qor_account::NameCheck::OtherDomain:
      setErrorMessage("Only accounts of this system can be authenticated here");
      return QOR_USERM_NOT_FOUND;
  }
  // PAM reads the password as a C string: a NUL would let a prefix stand for the whole.
  if (password.find('\0') != std::string::npos) {
    setErrorMessage("Authentication of %s failed: the password holds a NUL character",
                    name.c_str());
    return -2;
  }
  qor_nss::User account;
  int error = 0;
  const qor_nss::Result found = qor_nss::userByName(name, &account, &error);
  if (found == qor_nss::Result::Failed) return databaseFailure("user", error);
  if (found == qor_nss::Result::NotFound) {
    setErrorMessage("Unknown user %s", name.c_str());
    return QOR_USERM_NOT_FOUND;
  }
  // PAM and the group lookup both get the name as the database returned it, so they concern the
  // account whose uid goes into the token.
  if (const int rc = checkPassword(account.name, password)) return rc;

  std::vector<uint32_t> ids;
  if (const int rc = qor_nss::groupIdsOf(account.name, account.gid, &ids))
    return databaseFailure("group", rc);
  token->userSid = userSid(account.uid);
  // Clearing drops groups left from an earlier use of the token. The primary group is then added
  // explicitly, so it is there whether or not ids holds it.
  token->groupSids.clear();
  token->groupSids.insert(groupSid(account.gid));
  for (uint32_t gid : ids) token->groupSids.insert(groupSid(gid));
  return 0;
}
