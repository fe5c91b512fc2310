#include "framework/accounts/user_manager.h"

#include <security/pam_appl.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "framework/base/error.h"
#include "framework/accounts/fail_delay_deferral.h"
#include "framework/accounts/local_account_name.h"
#include "framework/accounts/nss_accounts.h"
#include "framework/accounts/position_index.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"
#include "framework/agent/settings.h"

namespace {

constexpr uint64_t kUnixAuthority = 22;

QORSID userSid(uint32_t uid) { return QORSID(kUnixAuthority, {1, uid}); }
QORSID groupSid(uint32_t gid) { return QORSID(kUnixAuthority, {2, gid}); }

int notSupported() {
  setErrorMessage("Changing operating-system accounts is not supported");
  return qor_result::kNotImplemented;
}

int databaseFailure(const char* what, int error) {
  setErrorMessage("Cannot read the %s database: %s", what, qor_nss::reasonText(error).c_str());
  return qor_result::kFailed;
}

// A name no account database can hold: looking it up would only mislead (a NUL byte would cut
// it short and find another account).
bool implausibleName(const std::string& name) {
  return name.empty() || name.size() > qor_account::kMaxNameLength ||
         name.find('\0') != std::string::npos;
}

using qor_nss::text;

// A user's record as the user database gives it; the groups come from the group database.
void fillUser(const passwd& pw, QORUser* user) {
  user->name = text(pw.pw_name);
  user->id = pw.pw_uid;
  // GECOS holds "full name,room,phone,..."; the full name is the account's description.
  const char* gecos = text(pw.pw_gecos);
  user->description.assign(gecos, std::strcspn(gecos, ","));
  user->primaryGroup.id = pw.pw_gid;
}

constexpr uint32_t kNone = qor_nss::PositionIndex<uint32_t>::kNone;

// How many users and groups the last listing found: capacity hints, so that a listing does not
// move its records a dozen times while its lists grow. Only sizes, never data.
std::atomic<size_t> lastUserCount{0};
std::atomic<size_t> lastGroupCount{0};

// Whether `gid` is a supplementary group that `groups` still lacks (not the primary one).
// Users are in a handful of groups, so a scan beats a set; `seen` (empty for each new user)
// takes over for a long list.
template <class Group>
bool newSupplementary(int64_t primaryGid, const std::vector<Group>& groups, uint32_t gid,
                      std::unordered_set<uint32_t>* seen) {
  constexpr size_t kScanLimit = 32;
  if (gid == static_cast<uint32_t>(primaryGid)) return false;
  if (groups.size() < kScanLimit) {
    for (const Group& g : groups)
      if (g.id == gid) return false;
    return true;
  }
  if (seen->empty())
    for (const Group& g : groups) seen->insert(static_cast<uint32_t>(g.id));
  return seen->insert(gid).second;
}

bool newSupplementary(const QORUser& user, uint32_t gid, std::unordered_set<uint32_t>* seen) {
  return newSupplementary(user.primaryGroup.id, user.groups, gid, seen);
}

// Every user with its groups, from one pass over each database. Memberships are chained per
// user in a flat list first, so that each user's list is allocated once at its final size.
class UserListing {
 public:
  int read() {
    users_.reserve(lastUserCount.load(std::memory_order_relaxed));
    groupNames_.reserve(lastGroupCount.load(std::memory_order_relaxed));
    groupIds_.reserve(groupNames_.capacity());
    const auto addUser = [this](const passwd& pw) { fillUser(pw, &users_.emplace_back()); };
    if (const int rc = qor_nss::eachUser(addUser)) return databaseFailure("user", rc);
    lastUserCount.store(users_.size(), std::memory_order_relaxed);
    indexUsers();
    if (const int rc = qor_nss::eachGroup([this](const group& gr) { addGroup(gr); }))
      return databaseFailure("group", rc);
    lastGroupCount.store(groupNames_.size(), std::memory_order_relaxed);
    for (uint32_t i = 0; i < users_.size(); ++i) fillGroups(i);
    return qor_result::kOk;
  }

  void moveTo(std::vector<QORUser>* out) {
    if (out->empty()) {
      out->swap(users_);
      return;
    }
    out->reserve(out->size() + users_.size());
    for (QORUser& u : users_) out->push_back(std::move(u));
  }

 private:
  struct Membership {
    uint32_t group;
    uint32_t next;
  };

  // Users that share a name (two sources listing one account) share the groups that name it:
  // each name's first user heads a chain of the others.
  void indexUsers() {
    byName_ = qor_nss::NameIndex(users_.size());
    sameName_.assign(users_.size(), kNone);
    first_.assign(users_.size(), kNone);
    last_.assign(users_.size(), kNone);
    for (uint32_t i = 0; i < users_.size(); ++i) {
      const uint32_t head = byName_.insert(users_[i].name, i);
      if (head == i) continue;
      sameName_[i] = sameName_[head];
      sameName_[head] = i;
    }
  }

  void addGroup(const group& gr) {
    const uint32_t g = static_cast<uint32_t>(groupNames_.size());
    groupNames_.emplace_back(text(gr.gr_name));
    groupIds_.push_back(gr.gr_gid);
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
      for (uint32_t u = byName_.find(*m); u != kNone; u = sameName_[u]) {
        const uint32_t link = static_cast<uint32_t>(memberships_.size());
        memberships_.push_back({g, kNone});
        (last_[u] == kNone ? first_[u] : memberships_[last_[u]].next) = link;
        last_[u] = link;
      }
    }
  }

  void fillGroups(uint32_t u) {
    QORUser& user = users_[u];
    size_t count = 0;
    for (uint32_t l = first_[u]; l != kNone; l = memberships_[l].next) ++count;
    user.groups.reserve(count);
    std::unordered_set<uint32_t> seen;
    for (uint32_t l = first_[u]; l != kNone; l = memberships_[l].next) {
      const uint32_t g = memberships_[l].group;
      if (newSupplementary(user, groupIds_[g], &seen))
        user.groups.push_back(QORGroupNameID(groupNames_[g], groupIds_[g]));
    }
    user.primaryGroup.name = primaryName(static_cast<uint32_t>(user.primaryGroup.id));
  }

  // The name of the first group with that id, or empty.
  const std::string& primaryName(uint32_t gid) {
    if (!gidsIndexed_) {
      byGid_ = qor_nss::PositionIndex<uint32_t>(groupIds_.size());
      for (uint32_t g = 0; g < groupIds_.size(); ++g) byGid_.insert(groupIds_[g], g);
      gidsIndexed_ = true;
    }
    static const std::string kNoName;
    const uint32_t g = byGid_.find(gid);
    return g == kNone ? kNoName : groupNames_[g];
  }

  std::vector<QORUser> users_;
  qor_nss::NameIndex byName_;
  std::vector<uint32_t> sameName_;
  std::vector<uint32_t> first_;
  std::vector<uint32_t> last_;
  std::vector<std::string> groupNames_;
  std::vector<uint32_t> groupIds_;
  std::vector<Membership> memberships_;
  qor_nss::PositionIndex<uint32_t> byGid_;
  bool gidsIndexed_ = false;
};

// Every user with its groups, each handed on in the order NSS gives them: the group database
// is read first, into an index of the groups that name each member, so that a user's groups
// are known when it is read and no user waits for the ones after it. The user database is read
// into one compact text (name, ids, description) and the users are visited after the
// enumeration, so that a visitor that waits (for a client reading the output) never holds the
// process's enumeration lock, which every other listing and group list needs. Each user is
// shown in place, out of that text and the group index, through one list of groups that keeps
// its room from user to user.
class VisitedUserListing {
 public:
  explicit VisitedUserListing(const std::function<int(const QORUserView&)>& visit)
      : visit_(visit) {}

  int run() {
    groupNames_.reserve(lastGroupCount.load(std::memory_order_relaxed));
    groupIds_.reserve(groupNames_.capacity());
    if (const int rc = qor_nss::eachGroup([this](const group& gr) { addGroup(gr); }))
      return databaseFailure("group", rc);
    lastGroupCount.store(groupNames_.size(), std::memory_order_relaxed);
    byGid_ = qor_nss::PositionIndex<uint32_t>(groupIds_.size());
    for (uint32_t g = 0; g < groupIds_.size(); ++g) byGid_.insert(groupIds_[g], g);
    records_.reserve(lastUserCount.load(std::memory_order_relaxed));
    if (const int rc = qor_nss::eachUser([this](const passwd& pw) { keep(pw); }))
      return databaseFailure("user", rc);
    lastUserCount.store(records_.size(), std::memory_order_relaxed);
    resolveGroups();
    for (size_t r = 0; r < records_.size(); ++r) {
      const Record& record = records_[r];
      QORUserView user;
      user.name = std::string_view(text_).substr(record.name, record.nameLength);
      user.id = record.uid;
      user.description =
          std::string_view(text_).substr(record.name + record.nameLength, record.descriptionLength);
      user.primaryGroup.id = record.gid;
      fillGroups(record, r + 1 < records_.size() ? &records_[r + 1] : nullptr, &user);
      if (const int rc = visit_(user)) return rc;
    }
    return qor_result::kOk;
  }

 private:
  struct Membership {
    uint32_t group;
    uint32_t next;
  };
  // A user's fields in text_: its name, then its description; once resolved, its primary
  // group and where its supplementary groups start in userGroups_.
  struct Record {
    size_t name;
    uint32_t nameLength;
    uint32_t descriptionLength;
    uint32_t uid;
    uint32_t gid;
    uint32_t primaryGroup = kNone;
    uint32_t firstGroup = 0;  // no more groups than memberships, which 32-bit links number
  };

  // The fields of fillUser, straight into the text.
  void keep(const passwd& pw) {
    const std::string_view name(text(pw.pw_name));
    const char* gecos = text(pw.pw_gecos);
    const std::string_view description(gecos, std::strcspn(gecos, ","));
    records_.push_back({text_.size(), static_cast<uint32_t>(name.size()),
                        static_cast<uint32_t>(description.size()), pw.pw_uid, pw.pw_gid});
    text_ += name;
    text_ += description;
  }

  // Every user's groups, in one loop before the first visit and into one list in the users'
  // order: between visits the listing's own work would push the indexes and the chains of
  // memberships out of the cache for each user, and their lookups were most of its time.
  void resolveGroups() {
    userGroups_.reserve(memberships_.size());
    for (Record& record : records_) {
      record.primaryGroup = byGid_.find(record.gid);
      record.firstGroup = static_cast<uint32_t>(userGroups_.size());
      groups_.clear();
      seen_.clear();
      const uint32_t first =
          byMember_.find(std::string_view(text_).substr(record.name, record.nameLength));
      for (uint32_t l = first; l != kNone; l = memberships_[l].next) {
        const uint32_t g = memberships_[l].group;
        if (!newSupplementary(record.gid, groups_, groupIds_[g], &seen_)) continue;
        groups_.push_back({std::string_view(), groupIds_[g]});
        userGroups_.push_back(g);
      }
    }
  }

  // Each member name heads a chain of its groups; a user's groups are a set in the end, so a
  // group joins its chain right after the head.
  void addGroup(const group& gr) {
    const uint32_t g = static_cast<uint32_t>(groupNames_.size());
    groupNames_.emplace_back(text(gr.gr_name));
    groupIds_.push_back(gr.gr_gid);
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
      const uint32_t link = static_cast<uint32_t>(memberships_.size());
      const uint32_t head = byMember_.insert(*m, link);
      if (head == link) {
        memberships_.push_back({g, kNone});
      } else {
        memberships_.push_back({g, memberships_[head].next});
        memberships_[head].next = link;
      }
    }
  }

  void fillGroups(const Record& record, const Record* next, QORUserView* user) {
    const size_t end = next != nullptr ? next->firstGroup : userGroups_.size();
    groups_.clear();
    for (size_t i = record.firstGroup; i < end; ++i) {
      const uint32_t g = userGroups_[i];
      groups_.push_back({groupNames_[g], groupIds_[g]});
    }
    user->groups = groups_.data();
    user->groupCount = groups_.size();
    if (record.primaryGroup != kNone) user->primaryGroup.name = groupNames_[record.primaryGroup];
  }

  const std::function<int(const QORUserView&)>& visit_;
  std::vector<QORUserView::Group> groups_;
  std::unordered_set<uint32_t> seen_;
  std::vector<uint32_t> userGroups_;  // each user's supplementary groups, users in order
  std::vector<std::string> groupNames_;
  std::vector<uint32_t> groupIds_;
  qor_nss::NameIndex byMember_;
  std::vector<Membership> memberships_;
  qor_nss::PositionIndex<uint32_t> byGid_;
  std::string text_;
  std::vector<Record> records_;
};

[[nodiscard]] int allUserRecords(std::vector<QORUser>* out) {
  UserListing listing;
  if (const int rc = listing.read()) return rc;
  listing.moveTo(out);
  return qor_result::kOk;
}

std::string groupName(uint32_t gid) {
  std::string name;
  int error = 0;
  qor_nss::groupById(gid, [&name](const group& gr) { name = text(gr.gr_name); }, &error);
  return name;
}

[[nodiscard]] int oneUserRecord(std::vector<QORUser>* out, const QORUserNameID& key) {
  QORUser user;
  const auto keep = [&user](const passwd& pw) { fillUser(pw, &user); };
  int error = 0;
  qor_nss::Result found = qor_nss::Result::NotFound;
  if (!key.name.empty()) {
    if (!implausibleName(key.name)) found = qor_nss::userByName(key.name.c_str(), keep, &error);
  } else if (key.id >= 0 && key.id <= UINT32_MAX) {
    found = qor_nss::userById(static_cast<uint32_t>(key.id), keep, &error);
  }
  if (found == qor_nss::Result::Failed) return databaseFailure("user", error);
  if (found == qor_nss::Result::NotFound) {
    setErrorMessage("No such user");
    return QOR_USERM_NOT_FOUND;
  }
  const uint32_t gid = static_cast<uint32_t>(user.primaryGroup.id);
  std::vector<uint32_t> ids;
  if (const int rc = qor_nss::groupIdsOf(user.name, gid, &ids)) return databaseFailure("group", rc);
  std::unordered_set<uint32_t> seen;
  for (uint32_t id : ids)
    if (newSupplementary(user, id, &seen)) user.groups.push_back(QORGroupNameID(groupName(id), id));
  user.primaryGroup.name = groupName(gid);
  out->push_back(std::move(user));
  return qor_result::kOk;
}

// Every group, its members split into users and groups. A member that names a group and no
// user is a member group, so both databases are read whole before the members are sorted out.
class GroupListing {
 public:
  int read() {
    userNames_.reserve(lastUserCount.load(std::memory_order_relaxed));
    groups_.reserve(lastGroupCount.load(std::memory_order_relaxed));
    firstMember_.reserve(groups_.capacity() + 1);
    if (const int rc = qor_nss::eachUser(
            [this](const passwd& pw) { userNames_.emplace_back(text(pw.pw_name)); }))
      return databaseFailure("user", rc);
    lastUserCount.store(userNames_.size(), std::memory_order_relaxed);
    if (const int rc = qor_nss::eachGroup([this](const group& gr) { addGroup(gr); }))
      return databaseFailure("group", rc);
    lastGroupCount.store(groups_.size(), std::memory_order_relaxed);
    sortMembers();
    return qor_result::kOk;
  }

  void moveTo(std::vector<QORGroup>* out) {
    if (out->empty()) {
      out->swap(groups_);
      return;
    }
    out->reserve(out->size() + groups_.size());
    for (QORGroup& g : groups_) out->push_back(std::move(g));
  }

 private:
  struct Member {
    uint32_t offset;
    uint32_t length;
  };

  // Member names wait in one text until every group name is known.
  void addGroup(const group& gr) {
    QORGroup g;
    g.name = text(gr.gr_name);
    g.id = gr.gr_gid;
    groups_.push_back(std::move(g));
    firstMember_.push_back(static_cast<uint32_t>(members_.size()));
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
      const size_t length = std::strlen(*m);
      members_.push_back(
          {static_cast<uint32_t>(memberText_.size()), static_cast<uint32_t>(length)});
      memberText_.append(*m, length);
    }
  }

  void sortMembers() {
    firstMember_.push_back(static_cast<uint32_t>(members_.size()));
    qor_nss::NameIndex users(userNames_.size());
    for (uint32_t i = 0; i < userNames_.size(); ++i) users.insert(userNames_[i], i);
    qor_nss::NameIndex groupNames(groups_.size());
    for (uint32_t i = 0; i < groups_.size(); ++i) groupNames.insert(groups_[i].name, i);
    for (size_t g = 0; g < groups_.size(); ++g) {
      QORGroup& group = groups_[g];
      for (uint32_t m = firstMember_[g]; m < firstMember_[g + 1]; ++m) {
        const std::string_view name(memberText_.data() + members_[m].offset, members_[m].length);
        const bool groupOnly = groupNames.find(name) != kNone && users.find(name) == kNone;
        (groupOnly ? group.memberGroups : group.memberUsers).emplace(name);
      }
    }
  }

  std::vector<std::string> userNames_;
  std::vector<QORGroup> groups_;
  std::vector<uint32_t> firstMember_;
  std::vector<Member> members_;
  std::string memberText_;
};

[[nodiscard]] int allGroupRecords(std::vector<QORGroup>* out) {
  GroupListing listing;
  if (const int rc = listing.read()) return rc;
  listing.moveTo(out);
  return qor_result::kOk;
}

// For one group, each member is looked up: a member that names a group and no user is a
// member group.
[[nodiscard]] int oneGroupRecord(std::vector<QORGroup>* out, const QORGroupNameID& key) {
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
  QORGroup group;
  group.name = g.name;
  group.id = g.gid;
  const auto ignore = [](const auto&) {};
  for (const std::string& member : g.members) {
    const qor_nss::Result asUser = qor_nss::userByName(member.c_str(), ignore, &error);
    if (asUser == qor_nss::Result::Failed) return databaseFailure("user", error);
    bool groupOnly = false;
    if (asUser == qor_nss::Result::NotFound) {
      const qor_nss::Result asGroup = qor_nss::groupByName(member.c_str(), ignore, &error);
      if (asGroup == qor_nss::Result::Failed) return databaseFailure("group", error);
      groupOnly = asGroup == qor_nss::Result::Found;
    }
    (groupOnly ? group.memberGroups : group.memberUsers).insert(member);
  }
  out->push_back(std::move(group));
  return qor_result::kOk;
}

// PAM's conversation: the password for every hidden prompt, notes and errors acknowledged,
// anything else (a visible prompt asks for something we do not have) refused.
int converse(int count, const struct pam_message** messages, struct pam_response** replies,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || replies == nullptr) return PAM_CONV_ERR;
  const char* password = static_cast<const char*>(data);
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
  int status = PAM_SUCCESS;
  ~PamSession() {
    if (handle != nullptr) pam_end(handle, status);
  }
};

// One PAM transaction at a time in the process: libpam is reentrant per handle, but its modules
// need not be (they may keep static state, change the umask or the environment, rewrite files
// they share), and the agent service runs requests on several threads.
std::mutex& pamMutex() {
  static std::mutex mutex;
  return mutex;
}

// The delay that PAM's modules ask for after a failure (pam_fail_delay), noted here instead of
// slept inside the transaction: slept under the lock above, one client's wrong password would
// hold every other client's login for as long.
thread_local unsigned pendingFailDelayUs = 0;

void noteFailDelay(int status, unsigned delayUs, void* /*appdata*/) {
  pendingFailDelayUs = status == PAM_SUCCESS ? 0 : delayUs;
}

// The failure delay, slept once the transaction is over and its lock released, unless the host
// defers it to the client's answer.
struct FailDelay {
  ~FailDelay() {
    const std::chrono::microseconds delay(pendingFailDelayUs);
    pendingFailDelayUs = 0;
    if (delay.count() > 0 && !QORFailDelayDeferral::take(delay)) {
      std::this_thread::sleep_for(delay);
    }
  }
};

[[nodiscard]] int checkPassword(const std::string& user, const std::string& password) {
  const std::string service = QORSettings::pamService();
  if (service.empty() || service.find('\0') != std::string::npos) {
    setErrorMessage("No PAM service is configured for password checks");
    return qor_result::kFailed;
  }
  const pam_conv conversation = {converse, const_cast<char*>(password.c_str())};
  const FailDelay delayAfterUnlock;  // destroyed after the lock below
  pendingFailDelayUs = 0;
  std::lock_guard<std::mutex> oneAtATime(pamMutex());
  PamSession pam;
  pam.status = pam_start(service.c_str(), user.c_str(), &conversation, &pam.handle);
  if (pam.status != PAM_SUCCESS) {
    setErrorMessage("Cannot start PAM service %s: %s", service.c_str(),
                    pam_strerror(pam.handle, pam.status));
    return qor_result::kFailed;
  }
  // Without the function, libpam sleeps the delay itself before pam_authenticate returns.
  pam_set_item(pam.handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noteFailDelay));
  pam.status = pam_authenticate(pam.handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (pam.status == PAM_SUCCESS) pam.status = pam_acct_mgmt(pam.handle, PAM_SILENT);
  if (pam.status != PAM_SUCCESS) {
    // An unknown user is refused in the words of a wrong password: the answer must not tell
    // which names exist.
    const int told = pam.status == PAM_USER_UNKNOWN ? PAM_AUTH_ERR : pam.status;
    setErrorMessage("Authentication of %s failed: %s", user.c_str(),
                    pam_strerror(pam.handle, told));
    return qor_result::kAuthFailed;
  }
  return qor_result::kOk;
}

}  // namespace

QORUserM::~QORUserM() = default;

int QORUserM::visitUsers(const std::function<int(QORUser&)>& visit) {
  std::vector<QORUser> users;
  if (const int rc = getUser(&users, QORUserNameID())) return rc;
  for (QORUser& user : users) {
    if (const int rc = visit(user)) return rc;
  }
  return qor_result::kOk;
}

int QORUserM::visitUserViews(const std::function<int(const QORUserView&)>& visit) {
  std::vector<QORUserView::Group> groups;
  return visitUsers([&](QORUser& user) { return visit(QORUserView::of(user, &groups)); });
}

QORUserView QORUserView::of(const QORUser& user, std::vector<Group>* groups) {
  groups->clear();
  for (const QORGroupNameID& group : user.groups) groups->push_back({group.name, group.id});
  QORUserView view;
  view.name = user.name;
  view.id = user.id;
  view.description = user.description;
  view.primaryGroup = {user.primaryGroup.name, user.primaryGroup.id};
  view.groups = groups->data();
  view.groupCount = groups->size();
  return view;
}

QORUser QORUserView::toUser() const {
  QORUser user;
  user.name = std::string(name);
  user.id = id;
  user.description = std::string(description);
  user.primaryGroup = QORGroupNameID(std::string(primaryGroup.name), primaryGroup.id);
  user.groups.reserve(groupCount);
  for (size_t i = 0; i < groupCount; ++i) {
    user.groups.push_back(QORGroupNameID(std::string(groups[i].name), groups[i].id));
  }
  return user;
}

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
  if (key.name.empty() && key.id == -1) return allUserRecords(out);
  return oneUserRecord(out, key);
}

int QORUserMLocal::getGroup(std::vector<QORGroup>* out, const QORGroupNameID& key) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  if (key.isUnset()) return allGroupRecords(out);
  return oneGroupRecord(out, key);
}

int QORUserMLocal::visitUsers(const std::function<int(QORUser&)>& visit) {
  return visitUserViews([&](const QORUserView& view) {
    QORUser user = view.toUser();
    return visit(user);
  });
}

int QORUserMLocal::visitUserViews(const std::function<int(const QORUserView&)>& visit) {
  return VisitedUserListing(visit).run();
}

int QORUserMLocal::getLimits(QORUserLimits* out) {
  if (!QOR_ASSERT(out != nullptr)) return invalidArgument();
  out->maxNameLength = static_cast<int>(qor_account::kMaxNameLength);
  return qor_result::kOk;
}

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
  // Whether PAM takes an empty password for an account without one is up to its modules.
  if (password.empty()) {
    setErrorMessage("Authentication of %s failed: an empty password is refused", name.c_str());
    return qor_result::kAuthFailed;
  }
  // PAM reads the password as a C string: a NUL would let a prefix stand for the whole.
  if (password.find('\0') != std::string::npos) {
    setErrorMessage("Authentication of %s failed: the password holds a NUL character",
                    name.c_str());
    return qor_result::kAuthFailed;
  }
  qor_nss::User account;
  int error = 0;
  const qor_nss::Result found = qor_nss::userByName(name, &account, &error);
  if (found == qor_nss::Result::Failed) return databaseFailure("user", error);
  if (found == qor_nss::Result::NotFound) {
    // PAM is asked all the same, so that an unknown name takes the time and gets the words of
    // a wrong password (PAM's modules delay both alike); whatever it says, no token.
    if (checkPassword(name, password) == qor_result::kOk) {
      setErrorMessage("Authentication of %s failed: %s", name.c_str(),
                      pam_strerror(nullptr, PAM_AUTH_ERR));
    }
    return QOR_USERM_NOT_FOUND;
  }
  if (const int rc = checkPassword(account.name, password)) return rc;

  std::vector<uint32_t> ids;
  if (const int rc = qor_nss::groupIdsOf(account.name, account.gid, &ids))
    return databaseFailure("group", rc);
  token->userSid = userSid(account.uid);
  token->groupSids.clear();
  token->groupSids.insert(groupSid(account.gid));
  for (uint32_t gid : ids) token->groupSids.insert(groupSid(gid));
  return qor_result::kOk;
}
