// The client of a request: the Unix user who runs qorauth, with the rights and the current
// token that the framework checks.
//
// Root holds every right and starts with the agent's own token. Any other user holds the rights
// that the configuration's rights section (1307 / 1200) grants to the user or to one of its
// groups, none by default, and starts with a token of its own account (S-1-22-1-<uid> and the
// S-1-22-2-<gid> of its groups), which the agent-only requests refuse.
//
// Test hook: QORAUTH_CLIENT_UID=<uid> makes a process whose real uid is 0 serve the account of
// that uid instead (rights and token, nothing else). It is ignored, with a warning, for every
// other caller, so it never lends anyone more than they hold.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "framework/messages/message.h"

// Root holds every right and uses the agent's token, so for root nothing beyond the uid is
// looked up: a lookup of one name must not pay for the client's group list, which grows with
// the account database. Any other client's account and groups are resolved once, here.
struct ClientIdentity {
  uid_t uid = 0;
  std::string name;              // empty for root and when the account has no passwd entry
  std::vector<gid_t> groupIds;   // primary group first; empty for root
  bool isRoot() const { return uid == 0; }
};

// Who the client is. 0 and *out; -1 with *error for a QORAUTH_CLIENT_UID that names no account.
int resolveClient(ClientIdentity* out, std::string* error);

// The identity of the account `uid`, as the kernel names a peer (the agent service's clients):
// its account name and groups from the account database; a uid without an account keeps its
// `gid` as its only group. No test hook applies.
ClientIdentity identityOf(uid_t uid, gid_t gid);

// The rights that the configuration grants to the client (not for root, which holds all).
// Malformed grants are skipped, with a warning on `warnings` when given: they never widen
// rights. The names of the client's groups are looked up only when a grant names a group.
std::set<int> grantedRights(const QORMessage& configuration, const ClientIdentity& client,
                            std::ostream* warnings = &std::cerr);

// A well-formed grant of the configuration: who (user and group names) gets which rights.
struct RightsGrant {
  std::vector<std::string> users;
  std::vector<std::string> groups;
  std::set<int> rights;
};
// Every well-formed grant, in the configuration's order (malformed ones are skipped silently:
// grantedRights warns of them).
std::vector<RightsGrant> rightsGrants(const QORMessage& configuration);

// Sets the client context of the calling thread: rights and current token.
void applyClientContext(const ClientIdentity& client, const std::set<int>& rights);
