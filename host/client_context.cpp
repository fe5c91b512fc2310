/*
 * Works out who the client is, which rights the configuration grants it, and puts both into effect
 * for the current thread's requests. The identity comes first, from resolveClient for this process
 * or identityOf for a given uid and gid; grantedRights matches it against the grants, and
 * applyClientContext takes identity and rights together. Root skips the account lookup and the
 * grants and runs with the agent's token. grantedRights and rightsGrants both read through
 * readGrant, so they agree on which grants are well formed.
 */
#include "host/client_context.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "framework/accounts/account_lookup.h"
#include "framework/requests/access_checker.h"
#include "framework/security/auth_name.h"
#include "framework/agent/environment.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "framework/security/sid.h"
#include "framework/security/token.h"

namespace {

const char kClientUidVariable[] = "QORAUTH_CLIENT_UID";
// Accounts without a domain SID are written S-1-22-1-uid for users and S-1-22-2-gid for groups;
// ownToken builds them from these three numbers.
constexpr uint64_t kUnixAuthority = 22;
constexpr uint32_t kUnixUser = 1;
constexpr uint32_t kUnixGroup = 2;

// Strict decimal uid: digits only, no sign, within uid_t.
bool parseUid(const std::string& text, uid_t* out) {
  // The largest 32-bit uid has ten digits, so longer text cannot be valid, and ten digits cannot
  // overflow the 64-bit sum.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The highest uid_t value is refused as well: it is (uid_t)-1, which system calls take as "no
  // uid" or "leave unchanged".
  if (value >= static_cast<uint64_t>(static_cast<uid_t>(-1))) return false;
  *out = static_cast<uid_t>(value);
  return true;
}

// Runs a reentrant NSS lookup, growing its buffer while the entry does not fit (ERANGE), as
// the manual pages ask: a group with thousands of members is as real as one with none.
template <typename Entry, typename Lookup>
bool lookUpGrowing(Lookup lookup, Entry* entry, std::vector<char>* buffer) {
  // Starting at 16 KiB, twelve doublings reach this limit of 64 MiB; an entry that still does not
  // fit counts as not found.
  constexpr size_t kMaxBuffer = 64 * 1024 * 1024;
  buffer->resize(16384);
  for (;;) {
    Entry* found = nullptr;
    const int rc = lookup(entry, buffer->data(), buffer->size(), &found);
    // Some NSS modules answer -1 and set errno instead of returning the code.
    const bool tooSmall = rc == ERANGE || (rc == -1 && errno == ERANGE);
    if (tooSmall && buffer->size() < kMaxBuffer) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    // The reentrant lookups return 0 with a null result when there is no such entry, so both must
    // be tested.
    return rc == 0 && found != nullptr;
  }
}

bool lookUpAccount(uid_t uid, std::string* name, gid_t* primaryGroup) {
  // The entry's strings point into the buffer, so the name is copied out before the buffer goes.
  struct passwd entry;
  std::vector<char> buffer;
  if (!lookUpGrowing(
          [uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
          &entry, &buffer)) {
    return false;
  }
  *name = entry.pw_name != nullptr ? entry.pw_name : "";
  *primaryGroup = entry.pw_gid;
  return true;
}

// The framework's group list: taken so that no enumeration of another thread (the agent
// service's workers) meets it.
std::vector<gid_t> groupsOf(const std::string& name, gid_t primary) {
  std::vector<uint32_t> ids;
  // A failed or empty group list falls back to the primary group, so the client is never left
  // without a group.
  if (QORGroupListOf(name, primary, &ids) != 0 || ids.empty()) return {primary};
  return std::vector<gid_t>(ids.begin(), ids.end());
}

std::string groupName(gid_t gid) {
  struct group entry;
  std::vector<char> buffer;
  if (!lookUpGrowing(
          [gid](group* e, char* b, size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); },
          &entry, &buffer) ||
      entry.gr_name == nullptr) {
    return std::string();
  }
  return entry.gr_name;
}

// The uid whose account the client is: the real uid, or the test hook's for root.
int clientUid(uid_t* out, std::string* error) {
  *out = getuid();
  const char* hook = std::getenv(kClientUidVariable);
  if (hook == nullptr) return 0;
  if (*out != 0) {
    std::cerr << "qorauth: " << kClientUidVariable
              << " ignored: only root may serve another account" << std::endl;
    return 0;
  }
  // A malformed value is an error and not ignored: only root gets this far, and going on would
  // serve the request as root instead of the account intended.
  if (!parseUid(hook, out)) {
    *error = std::string(kClientUidVariable) + " is not a uid";
    return -1;
  }
  return 0;
}

// One grant: who (1202 user names, 1203 group names) and what (1204 right numbers).
struct Grant {
  std::vector<std::string> users;
  std::vector<std::string> groups;
  std::set<int> rights;
  bool wellFormed = true;
};

// Reads the grant the iterator stands on and leaves it there again, so the callers can step to the
// next grant. One bad or unknown child spoils the whole grant, as does a grant that names nobody;
// the remaining children are still read, to reach the up() below.
Grant readGrant(QORMessageIterator& it) {
  Grant grant;
  if (it.enterFirstChild() != 0) {
    // Nothing was entered, so there is no level to climb back from.
    grant.wellFormed = false;
    return grant;
  }
  do {
    std::string text;
    int64_t number = 0;
    switch (it.tag()) {
      case qor_tag::kRightsUser:
        if (it.getString(&text) == 0 && !text.empty())
          grant.users.push_back(text);
        else
          grant.wellFormed = false;
        break;
      case qor_tag::kRightsGroup:
        if (it.getString(&text) == 0 && !text.empty())
          grant.groups.push_back(text);
        else
          grant.wellFormed = false;
        break;
      case qor_tag::kRightsNumber:
        // The upper bound keeps the cast to int below from changing the number.
        if (it.getInt(&number) == 0 && number > 0 && number <= INT_MAX)
          grant.rights.insert(static_cast<int>(number));
        else
          grant.wellFormed = false;
        break;
      default:
        grant.wellFormed = false;
    }
  } while (it.nextSibling() == 0);
  it.up();
  if (grant.users.empty() && grant.groups.empty()) grant.wellFormed = false;
  return grant;
}

// The names of the client's groups that have a group entry, looked up on first use.
class ClientGroupNames {
 public:
  // Keeps a reference to the client, which must outlive this object.
  explicit ClientGroupNames(const ClientIdentity& client) : client_(client) {}

  const std::vector<std::string>& get() {
    // A flag and not an empty list marks the work as done, since a client whose groups have no
    // names would otherwise be looked up again for each grant.
    if (!resolved_) {
      for (gid_t gid : client_.groupIds) {
        std::string name = groupName(gid);
        if (!name.empty()) names_.push_back(std::move(name));
      }
      resolved_ = true;
    }
    return names_;
  }

 private:
  const ClientIdentity& client_;
  std::vector<std::string> names_;
  bool resolved_ = false;
};

bool appliesTo(const Grant& grant, const ClientIdentity& client, ClientGroupNames& groups) {
  for (const std::string& user : grant.users) {
    // User names are compared first, as they need no group lookup. A client without an account
    // name matches no user entry but can still match through its groups.
    if (!client.name.empty() && user == client.name) return true;
  }
  if (grant.groups.empty()) return false;
  for (const std::string& group : grant.groups) {
    for (const std::string& mine : groups.get()) {
      if (group == mine) return true;
    }
  }
  return false;
}

// Gives a client that is not root a token of its own uid and groups: uid 1000 becomes
// S-1-22-1-1000, and gid 100 becomes S-1-22-2-100.
QORToken ownToken(const ClientIdentity& client) {
  QORToken token;
  token.userSid = QORSID(kUnixAuthority, {kUnixUser, static_cast<uint32_t>(client.uid)});
  for (gid_t gid : client.groupIds) {
    token.groupSids.insert(QORSID(kUnixAuthority, {kUnixGroup, static_cast<uint32_t>(gid)}));
  }
  if (!client.name.empty()) token.name.name.set(client.name);
  token.name.domain.set(getMachineHostname());
  token.name.realmId = QORRealm::systemRealmID;
  return token;
}

}  // namespace

namespace {

// The account of `uid` and its groups; false when it has no passwd entry (then only `primary`).
bool fillAccount(ClientIdentity* client, gid_t primary) {
  // The lookup overwrites `primary` with the account's own group only when it succeeds; otherwise
  // the gid passed in stays and becomes the only group.
  const bool found = lookUpAccount(client->uid, &client->name, &primary);
  if (!found) client->name.clear();
  client->groupIds =
      client->name.empty() ? std::vector<gid_t>{primary} : groupsOf(client->name, primary);
  return found;
}

}  // namespace

int resolveClient(ClientIdentity* out, std::string* error) {
  ClientIdentity client;
  if (clientUid(&client.uid, error) != 0) return -1;
  const bool hooked = client.uid != getuid();
  // The order of the tests matters: fillAccount fills the client and must run for everyone but
  // root, whether hooked or not. A missing account is an error only for a uid chosen by the
  // variable; a real uid without a passwd entry goes on with its gid alone.
  if (!client.isRoot() && !fillAccount(&client, getgid()) && hooked) {
    *error = std::string(kClientUidVariable) + " names no account";
    return -1;
  }
  *out = std::move(client);
  return 0;
}

// Cannot fail: a uid without a passwd entry gives an identity with no name and `gid` as its only
// group.
ClientIdentity identityOf(uid_t uid, gid_t gid) {
  ClientIdentity client;
  client.uid = uid;
  if (!client.isRoot()) fillAccount(&client, gid);
  return client;
}

// The result is the union of all grants that apply: one giving {1, 2} and another giving {2, 5}
// yield {1, 2, 5}. A configuration without the sections or without a grant gives no rights.
// `warnings` may be null.
std::set<int> grantedRights(const QORMessage& configuration, const ClientIdentity& client,
                            std::ostream* warnings) {
  std::set<int> rights;
  ClientGroupNames groups(client);
  std::unique_ptr<QORMessageIterator> it = configuration.createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0 || it->enterChild(qor_tag::kRightsSection) != 0 ||
      it->enterFirstChildTagged(qor_tag::kRightsGrant) != 0) {
    return rights;
  }
  do {
    const Grant grant = readGrant(*it);
    if (!grant.wellFormed) {
      if (warnings != nullptr) {
        *warnings << "qorauth: skipping a malformed rights grant in the configuration"
                  << std::endl;
      }
      // In a do-while loop, continue goes to the condition, so the iterator still moves on to the
      // next grant.
      continue;
    }
    if (appliesTo(grant, client, groups)) rights.insert(grant.rights.begin(), grant.rights.end());
  } while (it->nextSiblingTagged(qor_tag::kRightsGrant) == 0);
  return rights;
}

// Lists the grants whoever the client is, and passes over malformed ones without a warning.
std::vector<RightsGrant> rightsGrants(const QORMessage& configuration) {
  std::vector<RightsGrant> grants;
  std::unique_ptr<QORMessageIterator> it = configuration.createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0 || it->enterChild(qor_tag::kRightsSection) != 0 ||
      it->enterFirstChildTagged(qor_tag::kRightsGrant) != 0) {
    return grants;
  }
  do {
    Grant grant = readGrant(*it);
    if (grant.wellFormed) {
      grants.push_back({std::move(grant.users), std::move(grant.groups), std::move(grant.rights)});
    }
  } while (it->nextSiblingTagged(qor_tag::kRightsGrant) == 0);
  return grants;
}

void applyClientContext(const ClientIdentity& client, const std::set<int>& rights) {
  QORAccessChecker& checker = QORAccessChecker::getClientContext();
  // A worker thread serves one client after another: nothing of the last one may stay, not
  // even the right that refused it.
  checker.setRights({});
  if (client.isRoot()) {
    checker.grantAll(true);
    QORToken::setCurrent(QORToken::getAgentToken());
    return;
  }
  // Must be turned off explicitly, because the client served before on this thread may have been
  // root.
  checker.grantAll(false);
  checker.setRights(rights);
  QORToken::setCurrent(ownToken(client));
}
