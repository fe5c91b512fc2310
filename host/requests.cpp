/*
 * Turns a parsed command line into a call on the request object. runRequest picks a function by
 * command through requestOf, and that function builds its names, records and sets from the options
 * with the small helpers above it. Tokens, SIDs and principal sets filled by the calls are locals
 * dropped on return; only the result code travels back. realmsSet differs: it reads the realm list
 * first, changes a copy of the matching record and hands that to a second call, and it can end in
 * a usage error of its own.
 */
#include "host/requests.h"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "framework/base/result_codes.h"
#include "framework/security/realm.h"
#include "framework/security/security_principal.h"
#include "host/argument_values.h"

namespace {

using Request = int (*)(QORAuthMLocal&, const Options&, const SecretText&, std::string*);

// The account or group a command addresses. For an edit this is the present name; the new one
// travels in principalRecord.
QORAuthName nameArgument(const Options& o) { return principalName(o.name, o.domain, o.realmId); }

// The attribute list of a listing: none (defaults only), the named ones, or empty for all.
const QORAttributeList* attributeArgument(const Options& o, const QORAttributeList& all) {
  // The pointer returned refers into `o` or to `all`, so both must outlive the request that uses
  // it. Null and an empty list are different answers: null asks for the defaults, an empty list
  // for everything.
  switch (o.attributeSelection) {
    case AttributeSelection::kNamed:
      return &o.attributes;
    case AttributeSelection::kAll:
      return &all;
    case AttributeSelection::kDefault:
      break;
  }
  return nullptr;
}

// The record of an add or edit: the name (an edit's new name, when one is given) and the
// attribute changes, --description among them.
QORSecurityPrincipal principalRecord(const Options& o) {
  QORSecurityPrincipal record;
  // Renaming ann to anna: nameArgument still gives ann as the target, while this record carries
  // anna. Without a new name both carry ann.
  const std::string& name = o.newName.isPresent() ? o.newName.get() : o.name;
  // The record gets no domain even when o.domain is set; only the realm id goes with the name.
  record.name = principalName(name, QOROptionalProperty<std::string>(), o.realmId);
  for (const Options::AttributeChange& change : o.attributeChanges) {
    auto attribute = boost::make_shared<QORNamedOpStrListProperty>(change.attribute, change.op);
    attribute->set(change.values);
    record.attributes.insert(attribute);
  }
  return record;
}

QORAuthNameSet nameSet(const std::vector<QORAuthName>& names) {
  return QORAuthNameSet(names.begin(), names.end());
}

int authenticate(QORAuthMLocal& authm, const Options& o, const SecretText& password, std::string*) {
  QORToken token;
  return authm.authenticate(&token, nameArgument(o), password.get());
}

int sid(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  QORSID sid;
  return authm.getSID(&sid, nameArgument(o));
}

int name(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  QORAuthName name;
  QORAuthNameType type = QORAuthNameTypeUnknown;
  // realmGiven decides, not the value of realmId, so an id that was merely left at its initial
  // value is not passed as a choice of realm.
  return authm.getAuthName(&name, &type, o.sid, o.realmGiven ? &o.realmId : nullptr);
}

int token(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  QORToken token;
  return authm.createToken(&token, o.sid);
}

int listing(QORAuthMLocal& authm, const Options& o, bool users) {
  QORPrincipalSet principals;
  // Lives here rather than in attributeArgument because the pointer returned for kAll refers to it
  // and must stay valid until the call below has run.
  const QORAttributeList all;
  const QORAttributeList* attributes = attributeArgument(o, all);
  // A given name takes precedence: the match options are then not looked at. The domain counts
  // only in this form, as the calls below take just the realm id.
  if (!o.name.empty()) {
    const QORAuthName name = nameArgument(o);
    return users ? authm.getUser(&principals, attributes, name)
                 : authm.getGroup(&principals, attributes, name);
  }
  // Without a match both texts go out empty, whatever matchAttribute and matchPattern hold.
  const std::string attribute = o.match ? o.matchAttribute : std::string();
  const std::string pattern = o.match ? o.matchPattern : std::string();
  return users ? authm.getUser(&principals, attribute, pattern, o.realmId, attributes)
               : authm.getGroup(&principals, attribute, pattern, o.realmId, attributes);
}

int users(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return listing(authm, o, true);
}

int groups(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return listing(authm, o, false);
}

int realmsList(QORAuthMLocal& authm, const Options&, const SecretText&, std::string*) {
  QORRealmList realms;
  return authm.getRealm(&realms);
}

int realmsAdd(QORAuthMLocal& authm, const Options& o, const SecretText& password, std::string*) {
  auto realm = boost::make_shared<QORDirRealm>();
  // Name, directory and directory number are read without a presence check, so the command line
  // must have made sure of them. Only the login may be absent.
  realm->name = o.realmName.get();
  realm->directory = o.directory.get();
  realm->directoryNumber = o.directoryNumber.get();
  if (o.login.isPresent()) realm->credentials.login.set(o.login.get());
  return authm.addRealm(realm, password.get());
}

// The changed record starts as a copy of the one in effect, so that fields not given stay.
int realmsSet(QORAuthMLocal& authm, const Options& o, const SecretText& password,
              std::string* usageError) {
  QORRealmList realms;
  int rc = authm.getRealm(&realms);
  if (rc != qor_result::kOk) return rc;
  boost::shared_ptr<QORRealm> current;
  for (const boost::shared_ptr<QORRealm>& r : realms) {
    // Empty entries are skipped and the first record with the id wins. When none matches,
    // `current` stays null.
    if (r && r->id == o.realmToChange) {
      current = r;
      break;
    }
  }
  // `directory` is null in two cases: no realm has the id, or the realm is of another kind.
  // `current` tells them apart, which is why the next test needs both.
  const auto* directory = dynamic_cast<const QORDirRealm*>(current.get());
  if (current && !directory) {
    // Only the name of such a realm can be changed. A directory field or a password is refused
    // before setRealm is called, so nothing has been altered by then.
    if (o.directory.isPresent() || o.directoryNumber.isPresent() || o.login.isPresent() ||
        o.passwordStdin) {
      *usageError = o.realmToChange.toString() + " is not a directory realm";
      return qor_result::kFailed;
    }
    QORRealm changed(*current);
    if (o.realmName.isPresent()) changed.name = o.realmName.get();
    return authm.setRealm(changed, nullptr);
  }
  // An id the registry does not hold still goes to it, which says so.
  QORDirRealm changed = directory ? *directory : QORDirRealm();
  // Matters for the default record, which starts without the requested id; for a copy it sets the
  // same value again.
  changed.id = o.realmToChange;
  // The copy must not carry a password along from the list that was read. A new one travels as
  // setRealm's separate argument.
  changed.credentials.password.reset();
  if (o.realmName.isPresent()) changed.name = o.realmName.get();
  if (o.directory.isPresent()) changed.directory = o.directory.get();
  if (o.directoryNumber.isPresent()) changed.directoryNumber = o.directoryNumber.get();
  if (o.login.isPresent()) changed.credentials.login.set(o.login.get());
  // Null tells setRealm that no password comes with this change, which an empty text would not
  // express.
  const bool newPassword = commandNeedsPassword(o);
  return authm.setRealm(changed, newPassword ? &password.get() : nullptr);
}

int realmsDel(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return authm.delRealm(o.realmToChange);
}

int userAdd(QORAuthMLocal& authm, const Options& o, const SecretText& password, std::string*) {
  return authm.addUser(principalRecord(o), password.get());
}

int userEdit(QORAuthMLocal& authm, const Options& o, const SecretText& password, std::string*) {
  return authm.editUser(nameArgument(o), principalRecord(o), password.get());
}

int userDel(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return authm.delUser(nameSet(o.names));
}

int groupAdd(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return authm.addGroup(principalRecord(o));
}

int groupEdit(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return authm.editGroup(nameArgument(o), principalRecord(o));
}

int groupDel(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return authm.delGroup(nameSet(o.names));
}

int groupAddMember(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return authm.addToGroup(nameArgument(o), nameSet(o.members));
}

int groupDelMember(QORAuthMLocal& authm, const Options& o, const SecretText&, std::string*) {
  return authm.delFromGroup(nameArgument(o), nameSet(o.members));
}

// Has no default label, so that compilers which check enum switches can point at a command added
// without a case. Null means that the command has no request function.
Request requestOf(Command command) {
  switch (command) {
    case Command::kAuthenticate:
      return authenticate;
    case Command::kSid:
      return sid;
    case Command::kName:
      return name;
    case Command::kToken:
      return token;
    case Command::kUsers:
      return users;
    case Command::kGroups:
      return groups;
    case Command::kRealmsList:
      return realmsList;
    case Command::kRealmsAdd:
      return realmsAdd;
    case Command::kRealmsSet:
      return realmsSet;
    case Command::kRealmsDel:
      return realmsDel;
    case Command::kUserAdd:
      return userAdd;
    case Command::kUserEdit:
      return userEdit;
    case Command::kUserDel:
      return userDel;
    case Command::kGroupAdd:
      return groupAdd;
    case Command::kGroupEdit:
      return groupEdit;
    case Command::kGroupDel:
      return groupDel;
    case Command::kGroupAddMember:
      return groupAddMember;
    case Command::kGroupDelMember:
      return groupDelMember;
    case Command::kPlugins:  // no request: main lists the plug-ins itself
    case Command::kCacheList:  // the service's alone
    case Command::kCacheFlush:
    case Command::kFaillock:  // the service's alone
      break;
  }
  return nullptr;
}

}  // namespace

int runRequest(QORAuthMLocal& authm, const Options& options, const SecretText& password,
               std::string* usageError) {
  Request request = requestOf(options.command);
  // Has to come before the null test: requestOf answers null for these two as well, and they would
  // end as an unknown command instead of being told where the cache lives.
  if (options.command == Command::kCacheList || options.command == Command::kCacheFlush) {
    *usageError = "cache: only the agent service (qorauthd) keeps a cache of directory realms; "
                  "run it, and run qorauth without --local";
    return qor_result::kFailed;
  }
  // kPlugins and kFaillock also end here if a caller passes them on.
  if (request == nullptr) {
    *usageError = "unknown command";
    return qor_result::kFailed;
  }
  return request(authm, options, password, usageError);
}

bool editsConfiguration(const Options& options) {
  // Listing realms only reads and is left out, and so are the user and group edits. A new command
  // that calls addRealm, setRealm or delRealm belongs in this list.
  return options.command == Command::kRealmsAdd || options.command == Command::kRealmsSet ||
         options.command == Command::kRealmsDel;
}
