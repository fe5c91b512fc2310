#include "host/output_plain.h"

#include <iomanip>
#include <string>
#include <vector>

#include "framework/base/result_codes.h"

namespace {

constexpr int kLabelWidth = 14;

void line(std::ostream& out, const std::string& indent, const std::string& label,
          const std::string& value) {
  out << indent << std::left << std::setw(kLabelWidth) << label << value << '\n';
}

// Continued values of a label stand under its first value.
void lines(std::ostream& out, const std::string& indent, const std::string& label,
           const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) line(out, indent, i == 0 ? label : "", values[i]);
}

std::string realmLabel(const QORGUID& id) {
  const std::string text = realmText(id);
  return text == id.toString() ? text : id.toString() + " (" + text + ")";
}

// "DOMAIN\name", or "name" without a domain; "@REALM" follows when the name lies in another
// realm than `home` (the member form of the command line).
std::string nameText(const QORAuthName& name, const QORGUID& home) {
  std::string text =
      name.domain.get().empty() ? name.name.get() : name.domain.get() + "\\" + name.name.get();
  if (name.realmId != home) text += "@" + realmText(name.realmId);
  return text;
}

std::string joined(const std::vector<QORAuthName>& names, const QORGUID& home) {
  std::string text;
  for (const QORAuthName& n : names) text += (text.empty() ? "" : ", ") + nameText(n, home);
  return text;
}

std::string typeText(int64_t type) {
  static const char* const kNames[] = {"unknown", "user",  "group",
                                       "domain",  "alias", "well-known group"};
  const std::string number = std::to_string(type);
  if (type < 0 || type > 5) return number;
  return number + " (" + kNames[type] + ")";
}

void printName(std::ostream& out, const QORAuthName& name) {
  if (name.name.isPresent()) line(out, "", "name", name.name.get());
  if (name.domain.isPresent()) line(out, "", "domain", name.domain.get());
  line(out, "", "realm", realmLabel(name.realmId));
}

void printToken(std::ostream& out, const QORToken& token) {
  if (token.userSid.isValid()) line(out, "", "user", token.userSid.toString());
  printName(out, token.name);
  std::vector<std::string> groups;
  for (const QORSID& sid : token.groupSids) groups.push_back(sid.toString());
  lines(out, "", "groups", groups);
}

void printPrincipal(std::ostream& out, const PrincipalView& p) {
  const QORGUID& home = p.name.realmId;
  out << nameText(p.name, home) << '\n';
  line(out, "  ", "realm", realmLabel(home));
  if (!p.memberOf.empty()) line(out, "  ", "memberOf", joined(p.memberOf, home));
  if (!p.memberGroups.empty()) line(out, "  ", "memberGroups", joined(p.memberGroups, home));
  if (!p.memberUsers.empty()) line(out, "  ", "memberUsers", joined(p.memberUsers, home));
  for (const auto& attribute : p.attributes) lines(out, "  ", attribute.first, attribute.second);
}

void printRealm(std::ostream& out, const QORRealm& realm) {
  out << realm.id.toString() << '\n';
  line(out, "  ", "name", realm.name);
  line(out, "  ", "type",
       std::to_string(realm.type) + (realm.type == qor_auth_type::kSystemAccounts
                                         ? " (system accounts)"
                                     : realm.type == qor_auth_type::kDirectory ? " (directory)"
                                                                               : ""));
  line(out, "  ", "builtin", realm.builtin != 0 ? "yes" : "no");
  if (const auto* directory = dynamic_cast<const QORDirRealm*>(&realm)) {
    line(out, "  ", "directory", directory->directory);
    line(out, "  ", "number", std::to_string(directory->directoryNumber));
    if (directory->credentials.login.isPresent())
      line(out, "  ", "login", directory->credentials.login.get());
  }
}

// Prints each item with `print`, an empty line between two.
template <class Items, class Print>
void blocks(std::ostream& out, const Items& items, Print print) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out << '\n';
    first = false;
    print(out, item);
  }
}

}  // namespace

void printPlain(const Options& options, const ReplyView& reply, std::ostream& out) {
  (void)options;
  if (reply.token) printToken(out, *reply.token);
  if (reply.sid) out << reply.sid->toString() << '\n';
  if (reply.name) {
    printName(out, *reply.name);
    if (reply.type) line(out, "", "type", typeText(*reply.type));
  }
  blocks(out, reply.principals, printPrincipal);
  blocks(out, reply.realms,
         [](std::ostream& o, const boost::shared_ptr<QORRealm>& r) { printRealm(o, *r); });
  if (reply.realmId) out << reply.realmId->toString() << '\n';
}
