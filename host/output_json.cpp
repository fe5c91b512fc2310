#include "host/output_json.h"

#include <string>
#include <vector>

namespace {

using nlohmann::json;

json optionalText(const QOROptionalProperty<std::string>& value) {
  return value.isPresent() ? json(value.get()) : json(nullptr);
}

json nameJson(const QORAuthName& name) {
  return {{"name", optionalText(name.name)},
          {"domain", optionalText(name.domain)},
          {"realmId", name.realmId.toString()}};
}

json namesJson(const std::vector<QORAuthName>& names) {
  json list = json::array();
  for (const QORAuthName& n : names) list.push_back(nameJson(n));
  return list;
}

json tokenJson(const QORToken& token) {
  json groups = json::array();
  for (const QORSID& sid : token.groupSids) groups.push_back(sid.toString());
  const json user = token.userSid.isValid() ? json(token.userSid.toString()) : json(nullptr);
  return {{"userSid", user}, {"groupSids", groups}, {"name", nameJson(token.name)}};
}

json principalJson(const PrincipalView& p) {
  json attributes = json::object();
  for (const auto& attribute : p.attributes) attributes[attribute.first] = attribute.second;
  return {{"name", nameJson(p.name)},
          {"memberOf", namesJson(p.memberOf)},
          {"memberGroups", namesJson(p.memberGroups)},
          {"memberUsers", namesJson(p.memberUsers)},
          {"attributes", attributes}};
}

json realmJson(const QORRealm& realm) {
  json record = {{"id", realm.id.toString()},
                 {"type", realm.type},
                 {"name", realm.name},
                 {"builtin", realm.builtin != 0}};
  if (const auto* directory = dynamic_cast<const QORDirRealm*>(&realm)) {
    record["directory"] = directory->directory;
    record["directoryNumber"] = directory->directoryNumber;
    record["login"] = optionalText(directory->credentials.login);
  }
  return record;
}

bool listsPrincipals(Command command) {
  return command == Command::kUsers || command == Command::kGroups;
}

}  // namespace

nlohmann::json replyJson(const Options& options, const ReplyView& reply) {
  json answer = json::object();
  if (reply.token) answer["token"] = tokenJson(*reply.token);
  if (reply.sid) answer["sid"] = reply.sid->toString();
  if (reply.name) answer["name"] = nameJson(*reply.name);
  if (reply.type) answer["type"] = *reply.type;
  if (reply.principalsAnswered || (reply.answered && listsPrincipals(options.command))) {
    json list = json::array();
    for (const PrincipalView& p : reply.principals) list.push_back(principalJson(p));
    answer["principals"] = list;
  }
  if (reply.realmsAnswered) {
    json list = json::array();
    for (const auto& realm : reply.realms) list.push_back(realmJson(*realm));
    answer["realms"] = list;
  }
  if (reply.realmId) answer["id"] = reply.realmId->toString();
  return {{"result", reply.result}, {"message", reply.message}, {"answer", answer}};
}

void printJson(const Options& options, const ReplyView& reply, std::ostream& out) {
  // Attribute values are bytes; text that is not UTF-8 is replaced rather than refused.
  out << replyJson(options, reply).dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}
