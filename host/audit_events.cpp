/*
 * Maps a finished request, or the rights grants of a configuration, to records for the audit log.
 * For a request, actionOf decides whether it is audited at all, eventOf names the kind of event,
 * and a switch picks the options that say what was acted on. grantEvents takes its grants from
 * rightsGrants, so that malformed ones produce no record.
 */
#include "host/audit_events.h"

#include "host/client_context.h"
#include "host/reply_layout.h"

namespace {

// This is the list of audited commands: null means not audited. A new command that changes
// something needs a case here, or auditEventOf drops it silently.
const char* actionOf(Command command) {
  switch (command) {
    case Command::kAuthenticate: return "authenticate";
    case Command::kRealmsAdd: return "realms add";
    case Command::kRealmsSet: return "realms set";
    case Command::kRealmsDel: return "realms del";
    case Command::kUserAdd: return "user add";
    case Command::kUserEdit: return "user edit";
    case Command::kUserDel: return "user del";
    case Command::kGroupAdd: return "group add";
    case Command::kGroupEdit: return "group edit";
    case Command::kGroupDel: return "group del";
    case Command::kGroupAddMember: return "group add-member";
    case Command::kGroupDelMember: return "group del-member";
    case Command::kFaillock: return "faillock --reset";
    default: return nullptr;
  }
}

// Relies on actionOf having filtered the command first: the default would call a lookup a
// principal_change too. The user and group commands are the ones meant to reach it.
const char* eventOf(Command command) {
  switch (command) {
    case Command::kAuthenticate:
      return "authenticate";
    case Command::kRealmsAdd:
    case Command::kRealmsSet:
    case Command::kRealmsDel:
      return "realm_change";
    case Command::kFaillock:
      return "faillock_reset";
    default:
      return "principal_change";
  }
}

std::vector<std::string> namesOf(const std::vector<QORAuthName>& names) {
  std::vector<std::string> text;
  for (const QORAuthName& n : names) text.push_back(n.name.get());
  return text;
}

}  // namespace

bool auditEventOf(const Options& o, const RequestOutcome& outcome, long clientUid,
                  long clientPid, AuditEvent* out) {
  const char* action = actionOf(o.command);
  // Showing the counts changes nothing; clearing them is an administrator's act.
  if (action == nullptr || (o.command == Command::kFaillock && !o.reset)) return false;
  AuditEvent e;
  e.event = eventOf(o.command);
  e.action = action;
  e.clientUid = clientUid;
  e.clientPid = clientPid;
  // A request refused as a usage error is recorded as -1, whatever the outcome's result holds, so
  // that it never reads as a success.
  e.result = outcome.usageError.empty() ? outcome.result : -1;
  e.offline = outcome.cache.offlineLogin;
  switch (o.command) {
    case Command::kRealmsAdd:
      e.name = o.realmName.get();
      break;
    case Command::kRealmsSet:
    case Command::kRealmsDel:
      // The realm acted on is realmToChange here, not realmId, which the user and group commands
      // use.
      e.realm = o.realmToChange.toString();
      e.name = o.realmName.get();
      break;
    case Command::kUserDel:
    case Command::kGroupDel:
      e.realm = realmText(o.realmId.toString());
      // A deletion can name several principals, so they go into members and name stays empty.
      e.members = namesOf(o.names);
      break;
    case Command::kFaillock:
      // Without a realm given, the field stays empty instead of showing the value that realmId
      // happens to hold.
      e.realm = o.realmGiven ? realmText(o.realmId.toString()) : std::string();
      e.name = o.name;
      break;
    case Command::kGroupAddMember:
    case Command::kGroupDelMember:
      e.realm = realmText(o.realmId.toString());
      e.name = o.name;
      e.members = namesOf(o.members);
      break;
    default:
      e.realm = realmText(o.realmId.toString());
      e.name = o.name;
      break;
  }
  *out = std::move(e);
  return true;
}

std::vector<AuditEvent> grantEvents(const QORMessage& configuration) {
  std::vector<AuditEvent> events;
  for (const RightsGrant& g : rightsGrants(configuration)) {
    AuditEvent e;
    e.event = "rights_grant";
    e.action = "grant";
    // The prefix keeps a user and a group of the same name apart: both can be "admin", recorded as
    // "user:admin" and "group:admin". Client ids and result keep their defaults, so a grant shows
    // no client and result 0.
    for (const std::string& user : g.users) e.members.push_back("user:" + user);
    for (const std::string& group : g.groups) e.members.push_back("group:" + group);
    e.rights.assign(g.rights.begin(), g.rights.end());
    events.push_back(std::move(e));
  }
  return events;
}
