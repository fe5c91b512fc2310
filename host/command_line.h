// The command line of qorauth: which request to run and with what.
//
// parseCommandLine checks every argument before anything else happens (realm ids, SIDs,
// members, filters), so that a bad argument is a usage error and never reaches the engine.
// Passwords are not options: they come from the terminal or, with --password-stdin, from
// standard input.
//
// The same parser reads the words of a request that reached the agent service (service/), so
// that a request is checked by the same rules and refused with the same texts whichever way it
// comes.
//
// Threads: calls on several threads are independent. parseCommandLine builds a parser for its
// one call; parseRequestWords takes one of the spare parsers it keeps (under a mutex) and starts
// it over (the help and error pages of parseCommandLine write to the standard streams,
// parseRequestWords to nothing).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/security/auth_name.h"
#include "framework/security/guid.h"
#include "framework/base/optional_property.h"
#include "framework/security/security_principal.h"
#include "framework/security/sid.h"

enum class Command {
  kAuthenticate,
  kSid,
  kName,
  kToken,
  kUsers,
  kGroups,
  kRealmsList,
  kRealmsAdd,
  kRealmsSet,
  kRealmsDel,
  kUserAdd,
  kUserEdit,
  kUserDel,
  kGroupAdd,
  kGroupEdit,
  kGroupDel,
  kGroupAddMember,
  kGroupDelMember,
  kPlugins,
  kCacheList,   // the agent service's directory cache (service/cache/)
  kCacheFlush,
  kFaillock,  // the agent service's counts of failed logins; never run in-process
};

// Which attributes a listing asks for: none beyond the defaults, the named ones, or all.
enum class AttributeSelection { kDefault, kNamed, kAll };

struct Options {
  std::string configPath;  // empty: the default rules of config_setup.h
  bool json = false;
  bool local = false;  // --local: in this process even where the agent service answers
  Command command = Command::kRealmsList;

  // Principal name of authenticate, sid, users, groups, user/group add/edit; the group of
  // add-member and del-member.
  std::string name;
  QOROptionalProperty<std::string> domain;
  QORGUID realmId;                   // from --realm, else the command's default
  bool realmGiven = false;           // name: without --realm every realm is searched
  std::vector<QORAuthName> names;    // user/group del
  std::vector<QORAuthName> members;  // add-member, del-member
  QORSID sid;                        // name, token

  // users, groups
  bool match = false;
  std::string matchAttribute;
  std::string matchPattern;
  AttributeSelection attributeSelection = AttributeSelection::kDefault;
  QORAttributeList attributes;

  // realms add/set: the record's fields; set changes only the given ones.
  QORGUID realmToChange;
  QOROptionalProperty<std::string> realmName;
  QOROptionalProperty<std::string> directory;
  QOROptionalProperty<int> directoryNumber;
  QOROptionalProperty<std::string> login;

  QOROptionalProperty<std::string> description;  // user/group add/edit
  QOROptionalProperty<std::string> newName;      // user/group edit: the new name
  // user/group add/edit: --attr (replace; on add the values), --add-value, --del-value; one
  // entry per attribute, its values in the order given (none: the whole attribute goes).
  struct AttributeChange {
    QORNamedOpStrListProperty::Op op = QORNamedOpStrListProperty::kReplace;
    std::string attribute;
    std::vector<std::string> values;
  };
  std::vector<AttributeChange> attributeChanges;
  bool passwordStdin = false;
  bool reset = false;  // faillock --reset
};

// The text of --version, asked only when the flag is given; none: the flag is not offered.
using VersionText = std::function<std::string()>;

// Parses argv into *out. Answers -1 when the request should run, or the exit status to end with
// at once: 0 after --help, 2 after a usage error (already explained on standard error).
int parseCommandLine(int argc, char** argv, Options* out, VersionText version);

// Parses the words of a request (argv without the program name) and prints nothing. 0 and
// *out; -1 with *usageText, the text that qorauth --json answers for the same words. Help and
// --version are usage errors here.
int parseRequestWords(const std::vector<std::string>& words, Options* out,
                      std::string* usageText);

// Whether the command takes a password, given its options: authenticate and user add always;
// realms add/set when a login or --password-stdin is given; user edit with --password-stdin.
bool commandNeedsPassword(const Options& options);
