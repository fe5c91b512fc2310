#include "host/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/result_codes.h"
#include "framework/base/string_util.h"
#include "framework/security/realm.h"
#include "host/argument_values.h"
#include "host/attribute_checks.h"
#include "host/failure_report.h"
#include "host/text_check.h"
#include "host/text_escapes.h"

namespace {

// Texts as CLI11 binds them; turned into typed values once the leaf command is known, because a
// member's realm defaults to its group's.
struct RawArguments {
  std::string name;
  std::string domain;
  std::string realm;
  std::string sid;
  std::string match;
  std::vector<std::string> names;
  std::vector<std::string> attributes;
  std::string realmToChange;
  std::string realmName;
  std::string directory;
  int directoryNumber = 0;
  std::string login;
  std::string description;
  std::string newName;
  std::vector<std::string> setValues;
  std::vector<std::string> addValues;
  std::vector<std::string> delValues;
};

// CLI11 validators over the parsers of argument_values.h; each says what was wrong.
CLI::Validator realmValidator() {
  return CLI::Validator(
      [](std::string& text) {
        QORGUID id;
        return parseRealmArgument(text, &id) ? std::string()
                                             : "'" + text + "' is not a realm (" + kRealmHelp + ")";
      },
      "REALM");
}

CLI::Validator sidValidator() {
  return CLI::Validator(
      [](std::string& text) {
        QORSID sid;
        return parseSidArgument(text, &sid) ? std::string() : "'" + text + "' is not a SID";
      },
      "SID");
}

CLI::Validator matchValidator() {
  return CLI::Validator(
      [](std::string& text) {
        std::string attribute, pattern;
        return parseMatchArgument(text, &attribute, &pattern)
                   ? std::string()
                   : "'" + text + "' is not of the form ATTR=PATTERN";
      },
      "ATTR=PATTERN");
}

// ATTR=VALUE, the attribute a name (a letter, then letters, digits, "-"); with
// `valueRequired` false, ATTR alone too.
CLI::Validator attributeValueValidator(bool valueRequired) {
  return CLI::Validator(
      [valueRequired](std::string& text) {
        const size_t equals = text.find('=');
        const std::string attribute = text.substr(0, equals);
        const bool named =
            !attribute.empty() && std::isalpha(static_cast<unsigned char>(attribute[0])) &&
            std::all_of(attribute.begin(), attribute.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
            });
        if (!named || (valueRequired && equals == std::string::npos)) {
          return "'" + text + "' is not of the form ATTR=VALUE" +
                 (valueRequired ? std::string() : std::string(" or ATTR"));
        }
        return std::string();
      },
      valueRequired ? "ATTR=VALUE" : "ATTR[=VALUE]");
}

CLI::Validator nonEmptyValidator() {
  return CLI::Validator(
      [](std::string& text) {
        return text.empty() ? std::string("must not be empty") : std::string();
      },
      "");
}

// Names, descriptions and realm fields are looked up or saved as they are: UTF-8 without
// control characters (host/text_check.h).
CLI::Validator textValidator() {
  return CLI::Validator(
      [](std::string& text) {
        const std::string problem = textProblem(text);
        return problem.empty() ? problem : "the text " + problem;
      },
      "");
}

const char kExitStatus[] =
    "Exit status: 0 when the request succeeded, 1 when the engine answered an error, 2 for a "
    "usage error.";

const char kTopFooter[] =
    "Configuration: --config PATH, else $QOR_AGENT_CONFIG, else /etc/qor-agent/agent.xml for "
    "root and $XDG_CONFIG_HOME/qor-agent/agent.xml (or ~/.config/qor-agent/agent.xml) for "
    "anyone else; the first run makes it.\n"
    "Rights: root holds every right. Anyone else holds the rights that the configuration grants "
    "in its rights section (1307 / 1200, see the README's \"Rights\"); a configuration that "
    "qorauth makes for a user grants that user every right on it.\n"
    "Service: where the agent service answers on its socket ($QOR_AGENT_SOCKET, else "
    "/run/qor-agent/auth.sock) the request goes there, unless --local, --config or "
    "$QOR_AGENT_CONFIG asks for this process; without a service only root runs requests here "
    "without --local.";

// Every help page ends with the exit statuses, after the page's own notes if it has any.
void footer(CLI::App* app, const std::string& notes) {
  app->footer(notes.empty() ? std::string(kExitStatus) : notes + "\n\n" + kExitStatus);
}

// Levenshtein distance, for the nearest command to a mistyped one.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> commandNames(const CLI::App* level) {
  std::vector<std::string> names;
  for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The leaf commands and the CLI11 apps that stand for them.
struct Leaf {
  CLI::App* app;
  Command command;
};

class CommandLine {
 public:
  // `usageText` null: usage errors and help go to the terminal, as the qorauth command line
  // shows them. Otherwise nothing is printed and a usage error's text lands there (the words
  // of a request that came over the service's socket).
  //
  // With `words`, only the command they name is built when they name one (no help, no
  // version): building every command and option is most of what a one-request process
  // spends before its request, and a parse meets no command but the one named (every level
  // takes one command, after which CLI11 reads no other command's name as a command). Words
  // that name none get the whole tree, whose errors name the nearest command.
  CommandLine(VersionText version, std::string* usageText,
              const std::vector<std::string>* words = nullptr)
      : app_("Puts one request to the local authentication engine.", "qorauth"),
        usageText_(usageText) {
    addTopOptions(app_, options_, std::move(version));
    const CommandEntry* only = words != nullptr ? namedCommand(app_, *words) : nullptr;
    for (const CommandEntry& entry : commandTable()) {
      if (only == nullptr || &entry == only) addCommand(entry);
    }
    // After the commands: CLI11 copies a parent's footer into each command made after it.
    footer(&app_, kTopFooter);
  }

  // One command of the tree: the group it sits in (none: the top level), its name and help,
  // and what adds its options. The table's order is the order of the help pages.
  struct CommandEntry {
    const char* group;
    const char* name;
    const char* help;
    Command command;
    void (CommandLine::*options)(CLI::App*);
  };
  struct GroupEntry {
    const char* name;
    const char* help;
  };
  static const std::vector<CommandEntry>& commandTable();
  static const std::vector<GroupEntry>& groupTable();

  // The command that `words` name, when they name one and ask for no help or version: the
  // command words as unknownCommand walks them (an option of `top`, the top level, that takes
  // a value takes the next word; the groups have no such options).
  static const CommandEntry* namedCommand(const CLI::App& top,
                                         const std::vector<std::string>& words) {
    std::vector<std::string> path;
    for (size_t i = 0; i < words.size() && path.size() < 2; ++i) {
      const std::string& word = words[i];
      if (word == "--" || word == "-h" || word == "--help" || word == "--version") return nullptr;
      if (word.size() > 1 && word[0] == '-') {
        if (word.find('=') == std::string::npos && takesValue(&top, word)) ++i;
        continue;
      }
      path.push_back(word);
      if (!isGroup(word)) break;
    }
    for (const CommandEntry& entry : commandTable()) {
      const bool named = entry.group == nullptr
                             ? path.size() == 1 && path[0] == entry.name
                             : path.size() == 2 && path[0] == entry.group && path[1] == entry.name;
      if (named) return &entry;
    }
    return nullptr;
  }

  // The options of the top level, bound to `options`; --version when `version` is given.
  static void addTopOptions(CLI::App& app, Options& options, VersionText version) {
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--config", options.configPath, "agent configuration file")
        ->check(nonEmptyValidator());
    app.add_flag("--json", options.json, "print the reply as one JSON object");
    app.add_flag("--local", options.local,
                 "run the request in this process, not through the agent service");
    if (version) {
      app.set_version_flag("--version", std::move(version),
                           "print the version and the loaded plug-ins");
    }
  }

  // Makes the parser as new for another command line, its usage text to `usageText` (as in
  // the constructor): CLI11 forgets what it read, and the values it wrote go back to their
  // defaults.
  void startOver(std::string* usageText) {
    app_.clear();
    options_ = Options();
    raw_ = RawArguments();
    usageText_ = usageText;
  }

  int parse(int argc, char** argv, Options* out) {
    const std::string unknown = unknownCommand(argc, argv);
    if (!unknown.empty()) {
      if (usageText_ != nullptr) {
        *usageText_ = unknown;
        return 2;
      }
      std::cerr << printable(unknown) << "\nRun with --help for more information." << std::endl;
      if (jsonAmong(argc, argv)) printFailureObject(qor_result::kFailed, unknown);
      return 2;
    }
    try {
      app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (usageText_ != nullptr) {
        // Help and version are pages for a terminal, not requests.
        *usageText_ = e.get_exit_code() == 0 ? std::string("help is not a request") : e.what();
        return 2;
      }
      const int status = app_.exit(e) == 0 ? 0 : 2;
      if (status != 0 && jsonAsked()) printFailureObject(qor_result::kFailed, e.what());
      return status;
    }
    for (const Leaf& leaf : leaves_) {
      if (leaf.app->parsed()) {
        options_.command = leaf.command;
        if (!finish(leaf)) return 2;
        *out = std::move(options_);
        return -1;
      }
    }
    // A group (realms, user, group) without its leaf: CLI11 has refused it already.
    return 2;
  }

 private:
  // Whether `word` is an option of `level` or of a level above it that takes a value.
  static bool takesValue(const CLI::App* level, const std::string& word) {
    for (; level != nullptr; level = level->get_parent()) {
      const CLI::Option* option = level->get_option_no_throw(word);
      if (option != nullptr) return option->get_items_expected_min() > 0;
    }
    return false;
  }

  // CLI11 answers "A subcommand is required" for a word that names no command, which hides
  // both the word and what was meant. The command words are walked first: the first word where
  // a command is expected that names none is reported with the nearest command.
  std::string unknownCommand(int argc, char** argv) const {
    const CLI::App* level = &app_;
    bool helpOrVersion = false;
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "--") break;
      if (word.size() > 1 && word[0] == '-') {
        helpOrVersion = helpOrVersion || word == "-h" || word == "--help" || word == "--version";
        if (word.find('=') == std::string::npos && takesValue(level, word)) ++i;
        continue;
      }
      const std::vector<std::string> names = commandNames(level);
      if (names.empty()) return std::string();  // a command: the rest are its arguments
      if (std::find(names.begin(), names.end(), word) == names.end()) {
        return notACommand(level, word, names);
      }
      level = level->get_subcommand(word);
    }
    if (helpOrVersion || commandNames(level).empty()) return std::string();
    return level->get_name() + ": a command is required (" + joined(commandNames(level)) + ")";
  }

  static std::string notACommand(const CLI::App* level, const std::string& word,
                                 const std::vector<std::string>& names) {
    std::string nearest = names.front();
    for (const std::string& n : names) {
      if (editDistance(word, n) < editDistance(word, nearest)) nearest = n;
    }
    return level->get_name() + ": '" + word + "' is not a command; the nearest is '" + nearest +
           "' (commands: " + joined(names) + ")";
  }

  static bool isGroup(const std::string& word) {
    for (const GroupEntry& g : groupTable()) {
      if (word == g.name) return true;
    }
    return false;
  }

  void addCommand(const CommandEntry& entry) {
    CLI::App* parent = &app_;
    if (entry.group != nullptr) {
      parent = existingGroup(entry.group);
      if (parent == nullptr) parent = group(entry.group);
    }
    CLI::App* sub = parent->add_subcommand(entry.name, entry.help);
    sub->fallthrough();
    footer(sub, "");
    leaves_.push_back({sub, entry.command});
    if (entry.options != nullptr) (this->*entry.options)(sub);
  }

  CLI::App* existingGroup(const std::string& name) {
    for (CLI::App* sub : app_.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  CLI::App* group(const std::string& name) {
    const char* help = "";
    for (const GroupEntry& g : groupTable()) {
      if (name == g.name) help = g.help;
    }
    CLI::App* sub = app_.add_subcommand(name, help);
    sub->fallthrough();
    sub->require_subcommand(1);
    footer(sub, "");
    return sub;
  }

  void realmOption(CLI::App* sub, const std::string& help) {
    sub->add_option("--realm", raw_.realm, help)->check(realmValidator());
  }

  void principalOptions(CLI::App* sub) {
    sub->add_option("NAME", raw_.name, "principal name")
        ->required()
        ->check(nonEmptyValidator())
        ->check(textValidator());
    sub->add_option("--domain", raw_.domain, "domain of the name")->check(textValidator());
  }

  void listingOptions(CLI::App* sub) {
    sub->add_option("NAME", raw_.name, "ask for this name only")->check(textValidator());
    realmOption(sub, "realm: system (default), sql or a realm id");
    CLI::Option* match =
        sub->add_option("--match", raw_.match,
                        "filter on an attribute: ATTR=PATTERN (shell-style, letter case ignored); "
                        "the system realm filters on " +
                            systemFilterList())
            ->check(matchValidator());
    CLI::Option* attrs =
        sub->add_option("--attrs", raw_.attributes,
                        "attributes to return, A,B,...; the system realm has " +
                            systemAttributeList())
            ->delimiter(',')
            ->allow_extra_args(false);
    CLI::Option* all = sub->add_flag("--all-attrs", "return every attribute");
    attrs->excludes(all);
    match->excludes(sub->get_option("NAME"));
  }

  void authenticateOptions(CLI::App* sub) {
    principalOptions(sub);
    realmOption(sub,
                "realm: auto (default: SQL, system, then directory realms), system, sql or an id");
    passwordStdin(sub);
  }

  void sidOptions(CLI::App* sub) {
    principalOptions(sub);
    realmOption(sub, "realm: system (default), sql or a realm id");
  }

  void nameOptions(CLI::App* sub) {
    sidArgument(sub);
    realmOption(sub, "ask this realm only (default: search every realm)");
  }

  void faillockOptions(CLI::App* sub) {
    sub->add_option("NAME", raw_.name, "only this name (default: every name)")
        ->check(textValidator());
    realmOption(sub, "only names of this realm: auto, system, sql or an id (default: every realm)");
    sub->add_flag("--reset", options_.reset, "clear the counts and locks shown");
    footer(sub,
           "A name is locked for a while after too many failed logins within a window (qorauthd "
           "--lock-failures, --lock-window, --lock-time). Needs the agent service and right 48.");
  }

  void cacheOptions(CLI::App* sub) {
    sub->add_option("NAME", raw_.name, "only the entries of this name or SID")
        ->check(nonEmptyValidator())
        ->check(textValidator());
    realmOption(sub, "only this directory realm (default: every directory realm)");
    footer(sub, "Only the agent service (qorauthd) keeps a cache.");
  }

  void sidArgument(CLI::App* sub) {
    sub->add_option("SID", raw_.sid, "SID text")->required()->check(sidValidator());
  }

  void passwordStdin(CLI::App* sub) {
    sub->add_flag("--password-stdin", options_.passwordStdin,
                  "read the password as one line from standard input");
  }

  void realmFields(CLI::App* sub, bool required) {
    CLI::Option* name = sub->add_option("--name", raw_.realmName, "realm name")
                            ->check(nonEmptyValidator())
                            ->check(textValidator());
    CLI::Option* directory =
        sub->add_option("--directory", raw_.directory,
                        "directory URL, ldap[s]://HOST[:PORT]/BASE-DN; several separated by spaces "
                        "are tried in order")
            ->check(nonEmptyValidator())
            ->check(textValidator());
    CLI::Option* number =
        sub->add_option("--number", raw_.directoryNumber,
                        "the server's port for every URL that names none; 0: the scheme's "
                        "default (389, 636)")
            ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    sub->add_option("--login", raw_.login,
                    "bind DN of the service account (none: anonymous); its password goes to "
                    "protected storage")
        ->check(nonEmptyValidator())
        ->check(textValidator());
    if (required) {
      name->required();
      directory->required();
      number->required();
    }
    passwordStdin(sub);
  }

  void realmAddOptions(CLI::App* sub) {
    realmFields(sub, true);
    footer(sub,
           "The password is asked when --login or --password-stdin is given.\n"
           "Directory URLs (RFC 4516): the base DN from the URL, else the server's naming "
           "context. Extensions follow the base DN after four question marks "
           "(ldap://HOST/BASE-DN????x-starttls): x-schema=rfc2307|rfc2307bis|ad overrides the "
           "schema found in the server's root DSE; x-starttls asks for StartTLS on ldap://. "
           "Certificates are always verified (CA: ldap.conf, LDAPTLS_CACERT or QOR_LDAP_CACERT).\n"
           "Example: realms add --name Corp --directory ldap://dir.example.test/dc=example,dc=test "
           "--number 0 --login cn=reader,dc=example,dc=test --password-stdin");
  }

  void realmSetOptions(CLI::App* sub) {
    realmIdArgument(sub);
    realmFields(sub, false);
    footer(sub,
           "Only the given fields change. The password is asked when --login or --password-stdin "
           "is given; otherwise the stored one stays.");
  }

  void realmIdArgument(CLI::App* sub) {
    sub->add_option("ID", raw_.realmToChange, "realm id")->required()->check(realmValidator());
  }

  void userAddOptions(CLI::App* sub) { principalChange(sub, true, false); }
  void userEditOptions(CLI::App* sub) { principalChange(sub, true, true); }
  void groupAddOptions(CLI::App* sub) { principalChange(sub, false, false); }
  void groupEditOptions(CLI::App* sub) { principalChange(sub, false, true); }

  void principalChange(CLI::App* sub, bool withPassword, bool edit) {
    sub->add_option("NAME", raw_.name, "name")
        ->required()
        ->check(nonEmptyValidator())
        ->check(textValidator());
    realmOption(sub, "realm: system (default), sql or a realm id");
    sub->add_option("--description", raw_.description, "description")->check(textValidator());
    sub->add_option("--attr", raw_.setValues,
                    edit ? "ATTR=VALUE: the attribute's values become those given (repeatable)"
                         : "ATTR=VALUE: a value of the new entry's attribute (repeatable)")
        ->check(attributeValueValidator(true))
        ->check(textValidator());
    if (edit) {
      sub->add_option("--new-name", raw_.newName, "rename to this name")
          ->check(nonEmptyValidator())
          ->check(textValidator());
      sub->add_option("--add-value", raw_.addValues, "ATTR=VALUE: a value to add (repeatable)")
          ->check(attributeValueValidator(true))
          ->check(textValidator());
      sub->add_option("--del-value", raw_.delValues,
                      "ATTR=VALUE: a value to remove; ATTR alone: the whole attribute "
                      "(repeatable)")
          ->check(attributeValueValidator(false))
          ->check(textValidator());
    }
    if (withPassword) passwordStdin(sub);
  }

  // --attr, --add-value, --del-value into one change per attribute; false (with a usage
  // error) when one attribute is given twice in different ways.
  bool attributeChanges(const Leaf& leaf) {
    using Op = QORNamedOpStrListProperty::Op;
    const std::pair<Op, const std::vector<std::string>*> lists[] = {
        {QORNamedOpStrListProperty::kReplace, &raw_.setValues},
        {QORNamedOpStrListProperty::kAdd, &raw_.addValues},
        {QORNamedOpStrListProperty::kDelete, &raw_.delValues}};
    std::vector<Options::AttributeChange>& changes = options_.attributeChanges;
    if (options_.description.isPresent()) {
      changes.push_back({QORNamedOpStrListProperty::kReplace, "description",
                         {options_.description.get()}});
    }
    for (const auto& list : lists) {
      for (const std::string& text : *list.second) {
        const size_t equals = text.find('=');
        const std::string attribute = text.substr(0, equals);
        auto same = [&](const Options::AttributeChange& c) {
          return toLower(c.attribute) == toLower(attribute);
        };
        auto found = std::find_if(changes.begin(), changes.end(), same);
        if (found == changes.end()) {
          changes.push_back({list.first, attribute, {}});
          found = changes.end() - 1;
        } else if (found->op != list.first || found->attribute == "description") {
          return usage(leaf, "the attribute " + attribute + " is given twice in different ways");
        }
        if (equals != std::string::npos) found->values.push_back(text.substr(equals + 1));
      }
    }
    return true;
  }

  void principalDelete(CLI::App* sub) {
    sub->add_option("NAME", raw_.names, "names")
        ->required()
        ->check(nonEmptyValidator())
        ->check(textValidator());
    realmOption(sub, "realm: system (default), sql or a realm id");
  }

  void membership(CLI::App* sub) {
    sub->add_option("GROUP", raw_.name, "group name")
        ->required()
        ->check(nonEmptyValidator())
        ->check(textValidator());
    sub->add_option("MEMBER", raw_.names, "members")
        ->required()
        ->check(nonEmptyValidator())
        ->check(textValidator());
    realmOption(sub, "realm of the group: system (default), sql or a realm id");
    footer(sub, kMemberHelp);
  }

  bool given(const Leaf& leaf, const char* option) const {
    const CLI::Option* o = leaf.app->get_option_no_throw(option);
    return o != nullptr && o->count() > 0;
  }

  // The typed values; the validators have passed, so the parsers cannot fail here except for
  // the cross-field rules checked below.
  bool finish(const Leaf& leaf) {
    Options& o = options_;
    o.name = raw_.name;
    if (given(leaf, "--domain")) o.domain.set(raw_.domain);
    o.realmGiven = given(leaf, "--realm");
    o.realmId =
        leaf.command == Command::kAuthenticate ? QORRealm::autoRealmID : QORRealm::systemRealmID;
    if (o.realmGiven) parseRealmArgument(raw_.realm, &o.realmId);
    if (given(leaf, "SID")) parseSidArgument(raw_.sid, &o.sid);
    if (given(leaf, "ID")) parseRealmArgument(raw_.realmToChange, &o.realmToChange);

    if (given(leaf, "--match")) {
      o.match = true;
      parseMatchArgument(raw_.match, &o.matchAttribute, &o.matchPattern);
      const std::string problem = matchProblem(o.realmId, o.matchAttribute, o.matchPattern);
      if (!problem.empty()) return usage(leaf, "--match: " + problem);
    }
    if (given(leaf, "--all-attrs")) {
      o.attributeSelection = AttributeSelection::kAll;
    } else if (given(leaf, "--attrs")) {
      o.attributeSelection = AttributeSelection::kNamed;
      for (const std::string& a : raw_.attributes) {
        if (!a.empty()) o.attributes.push_back(a);
      }
      if (o.attributes.empty()) return usage(leaf, "--attrs needs at least one attribute name");
      const std::string problem = attributeSelectionProblem(o.realmId, o.attributes);
      if (!problem.empty()) return usage(leaf, "--attrs: " + problem);
    }

    if (given(leaf, "--name")) o.realmName.set(raw_.realmName);
    if (given(leaf, "--directory")) o.directory.set(raw_.directory);
    if (given(leaf, "--number")) o.directoryNumber.set(raw_.directoryNumber);
    if (given(leaf, "--login")) o.login.set(raw_.login);
    if (given(leaf, "--description")) o.description.set(raw_.description);
    if (given(leaf, "--new-name")) o.newName.set(raw_.newName);
    if (!attributeChanges(leaf)) return false;
    if (leaf.command == Command::kRealmsSet && !o.realmName.isPresent() &&
        !o.directory.isPresent() && !o.directoryNumber.isPresent() && !o.login.isPresent() &&
        !o.passwordStdin) {
      return usage(leaf, "nothing to change");
    }

    const bool membershipCommand =
        leaf.command == Command::kGroupAddMember || leaf.command == Command::kGroupDelMember;
    for (const std::string& text : raw_.names) {
      QORAuthName n;
      if (membershipCommand) {
        if (!parseMemberArgument(text, o.realmId, &n)) {
          return usage(leaf, "'" + text + "' is not a member name");
        }
        o.members.push_back(n);
      } else {
        o.names.push_back(principalName(text, QOROptionalProperty<std::string>(), o.realmId));
      }
    }
    return true;
  }

  bool usage(const Leaf& leaf, const std::string& text) const {
    if (usageText_ != nullptr) {
      *usageText_ = leaf.app->get_name() + ": " + text;
      return false;
    }
    std::cerr << leaf.app->get_name() << ": " << printable(text) << "\nRun with --help for more information."
              << std::endl;
    if (jsonAsked()) printFailureObject(qor_result::kFailed, leaf.app->get_name() + ": " + text);
    return false;
  }

  // --json among the words, for a failure found before the words are parsed.
  static bool jsonAmong(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--json") return true;
    }
    return false;
  }

  // --json counts as soon as it is read, also when a later argument fails.
  bool jsonAsked() const { return app_.get_option("--json")->count() > 0; }

  CLI::App app_;
  std::string* usageText_;
  Options options_;
  RawArguments raw_;
  std::vector<Leaf> leaves_;
};

const std::vector<CommandLine::GroupEntry>& CommandLine::groupTable() {
  static const std::vector<GroupEntry> table = {
    {"realms", "list and administer realms"},
    {"user", "add, change and remove users"},
    {"group", "add, change and remove groups and members"},
    {"cache", "show and drop what the agent service keeps of directory realms"},
  };
  return table;
}

const std::vector<CommandLine::CommandEntry>& CommandLine::commandTable() {
  static const std::vector<CommandEntry> table = {
    {nullptr, "authenticate", "check a password and print the token", Command::kAuthenticate,
     &CommandLine::authenticateOptions},
    {nullptr, "sid", "print the SID of a name", Command::kSid, &CommandLine::sidOptions},
    {nullptr, "name", "print the name of a SID", Command::kName, &CommandLine::nameOptions},
    {nullptr, "token", "print the token of a SID (for the agent itself: root only)",
     Command::kToken, &CommandLine::sidArgument},
    {nullptr, "users", "list users", Command::kUsers, &CommandLine::listingOptions},
    {nullptr, "groups", "list groups", Command::kGroups, &CommandLine::listingOptions},
    {nullptr, "plugins", "list the back-end plug-ins installed beside the engine",
     Command::kPlugins, nullptr},
    {nullptr, "faillock",
     "show the agent service's counts of failed logins, or clear them with --reset",
     Command::kFaillock, &CommandLine::faillockOptions},
    {"realms", "list", "list the realms", Command::kRealmsList, nullptr},
    {"realms", "add", "add a directory realm; prints its id", Command::kRealmsAdd,
     &CommandLine::realmAddOptions},
    {"realms", "set", "change a directory realm", Command::kRealmsSet,
     &CommandLine::realmSetOptions},
    {"realms", "del", "remove a realm", Command::kRealmsDel, &CommandLine::realmIdArgument},
    {"user", "add", "add a user (the password is asked)", Command::kUserAdd,
     &CommandLine::userAddOptions},
    {"user", "edit", "change a user (a new password with --password-stdin)", Command::kUserEdit,
     &CommandLine::userEditOptions},
    {"user", "del", "remove users", Command::kUserDel, &CommandLine::principalDelete},
    {"group", "add", "add a group", Command::kGroupAdd, &CommandLine::groupAddOptions},
    {"group", "edit", "change a group", Command::kGroupEdit, &CommandLine::groupEditOptions},
    {"group", "del", "remove groups", Command::kGroupDel, &CommandLine::principalDelete},
    {"group", "add-member", "add members to a group", Command::kGroupAddMember,
     &CommandLine::membership},
    {"group", "del-member", "remove members from a group", Command::kGroupDelMember,
     &CommandLine::membership},
    {"cache", "list", "list cached entries and their age", Command::kCacheList,
     &CommandLine::cacheOptions},
    {"cache", "flush", "drop cached entries (offline logins among them)", Command::kCacheFlush,
     &CommandLine::cacheOptions},
  };
  return table;
}

// Building a parser (every command and option of CLI11, allocated anew) costs more than most
// requests it reads, so the parsers of request words are kept and started over. Each holds the
// command that the words it was made for name (or the whole tree), as qorauth's own does, so a
// start-over and a parse walk that command's options alone; the spares are kept by command. A
// call takes a spare of its command or builds one, and gives it back; a few are kept of each,
// since parsing is a small part of a request and few calls parse at the same moment.
class SpareParsers {
 public:
  using Key = const CommandLine::CommandEntry*;  // null: the whole tree

  SpareParsers() { CommandLine::addTopOptions(top_, unbound_, VersionText()); }

  // The command that `words` name, as a parser made for them would hold it.
  Key keyOf(const std::vector<std::string>& words) const {
    return CommandLine::namedCommand(top_, words);
  }

  std::unique_ptr<CommandLine> take(Key key, const std::vector<std::string>& words) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::unique_ptr<CommandLine>>& spares = spares_[key];
      if (!spares.empty()) {
        std::unique_ptr<CommandLine> parser = std::move(spares.back());
        spares.pop_back();
        return parser;
      }
    }
    return std::make_unique<CommandLine>(VersionText(), nullptr, &words);
  }
  void give(Key key, std::unique_ptr<CommandLine> parser) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::unique_ptr<CommandLine>>& spares = spares_[key];
    if (spares.size() < kMostSpares) spares.push_back(std::move(parser));
  }

 private:
  // A whole parser holds some 400 KB, one of a command a few: past this many of a command, a
  // burst's extra ones are not kept.
  static constexpr size_t kMostSpares = 4;

  // The top level alone, which tells the command of a request's words (read only, so that
  // calls on several threads may ask it at once); its options write into `unbound_`, never
  // parsed.
  CLI::App top_;
  Options unbound_;
  std::mutex mutex_;
  std::map<Key, std::vector<std::unique_ptr<CommandLine>>> spares_;  // under mutex_
};

SpareParsers& spareParsers() {
  static SpareParsers spares;
  return spares;
}

}  // namespace

int parseCommandLine(int argc, char** argv, Options* out, VersionText version) {
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  CommandLine commandLine(std::move(version), nullptr, &words);
  return commandLine.parse(argc, argv, out);
}

int parseRequestWords(const std::vector<std::string>& words, Options* out,
                      std::string* usageText) {
  std::vector<std::string> texts = {"qorauth"};
  texts.insert(texts.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(&t[0]);
  argv.push_back(nullptr);
  SpareParsers& spares = spareParsers();
  const SpareParsers::Key key = spares.keyOf(words);
  std::unique_ptr<CommandLine> commandLine = spares.take(key, words);
  commandLine->startOver(usageText);
  const int status = commandLine->parse(static_cast<int>(texts.size()), argv.data(), out);
  spares.give(key, std::move(commandLine));
  return status == -1 ? 0 : -1;
}

bool commandNeedsPassword(const Options& options) {
  switch (options.command) {
    case Command::kAuthenticate:
    case Command::kUserAdd:
      return true;
    case Command::kRealmsAdd:
    case Command::kRealmsSet:
      return options.login.isPresent() || options.passwordStdin;
    case Command::kUserEdit:
      return options.passwordStdin;
    default:
      return false;
  }
}
