// The floor of the listing benchmarks: the least a program must do to print what
//   qorauth [--json] users --all-attrs      and      qorauth [--json] groups --all-attrs
// print, byte for byte: read the accounts once with getpwent/getgrent, work out the
// memberships, sort, and write through one buffer (JSON through RapidJSON's writer, as
// qorauth does). A test compares its output with qorauth's on the fixture accounts.
//
//   qor_minimal_reader [--json] users|groups
//
// Text is printed as it is (qorauth escapes control characters in plain output; benchmark
// accounts hold none). Threads: single-threaded program.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

constexpr std::string_view kSystemRealm = "00000000-0000-0000-0000-000000000010";

struct User {
  std::string name;
  uint32_t uid;
  uint32_t gid;
  std::string description;
  std::vector<uint32_t> groups;  // indexes into the group list
};

struct Group {
  std::string name;
  uint32_t gid;
  std::vector<std::string> members;
};

std::vector<User> readUsers() {
  std::vector<User> users;
  setpwent();
  while (passwd* pw = getpwent()) {
    const char* gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    users.push_back({pw->pw_name, pw->pw_uid, pw->pw_gid,
                     std::string(gecos, std::strcspn(gecos, ",")), {}});
  }
  endpwent();
  return users;
}

std::vector<Group> readGroups() {
  std::vector<Group> groups;
  setgrent();
  while (group* gr = getgrent()) {
    Group g{gr->gr_name, gr->gr_gid, {}};
    for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
    groups.push_back(std::move(g));
  }
  endgrent();
  return groups;
}

// Sorted by name; of equal names the first read stays.
template <class T>
void sortByName(std::vector<T>* items) {
  std::stable_sort(items->begin(), items->end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  items->erase(std::unique(items->begin(), items->end(),
                           [](const T& a, const T& b) { return a.name == b.name; }),
               items->end());
}

void sortNames(std::vector<std::string_view>* names) {
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
}

// One principal as both outputs need it.
struct Principal {
  std::string_view name;
  std::vector<std::string_view> memberOf, memberGroups, memberUsers;
  std::string_view description;
  const char* objectClass;
  std::string sid;
};

class Json {
 public:
  Json() : writer_(buffer_) { writer_.SetIndent(' ', 2); }

  void print(const std::vector<Principal>& principals) {
    writer_.StartObject();
    key("answer");
    writer_.StartObject();
    key("principals");
    writer_.StartArray();
    for (const Principal& p : principals) principal(p);
    writer_.EndArray();
    writer_.EndObject();
    key("message");
    writer_.String("");
    key("result");
    writer_.Int(0);
    writer_.EndObject();
    buffer_.Put('\n');
    std::fwrite(buffer_.GetString(), 1, buffer_.GetSize(), stdout);
  }

 private:
  void key(std::string_view k) { writer_.Key(k.data(), static_cast<unsigned>(k.size())); }
  void text(std::string_view t) { writer_.String(t.data(), static_cast<unsigned>(t.size())); }
  void textOrNull(std::string_view t) {
    if (t.empty()) writer_.Null();
    else text(t);
  }
  void name(std::string_view n) {
    writer_.StartObject();
    key("domain");
    writer_.Null();
    key("name");
    textOrNull(n);
    key("realmId");
    text(kSystemRealm);
    writer_.EndObject();
  }
  void names(const std::vector<std::string_view>& list) {
    writer_.StartArray();
    for (std::string_view n : list) name(n);
    writer_.EndArray();
  }
  void attribute(std::string_view a, std::string_view value) {
    if (value.empty()) return;
    key(a);
    writer_.StartArray();
    text(value);
    writer_.EndArray();
  }
  void principal(const Principal& p) {
    writer_.StartObject();
    key("attributes");
    writer_.StartObject();
    attribute("cn", p.name);
    attribute("description", p.description);
    attribute("name", p.name);
    attribute("objectClass", p.objectClass);
    attribute("objectSid", p.sid);
    writer_.EndObject();
    key("memberGroups");
    names(p.memberGroups);
    key("memberOf");
    names(p.memberOf);
    key("memberUsers");
    names(p.memberUsers);
    key("name");
    name(p.name);
    writer_.EndObject();
  }

  rapidjson::StringBuffer buffer_;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer_;
};

void plainLine(std::string* out, std::string_view label, std::string_view value) {
  out->append("  ").append(label).append(14 - std::min<size_t>(14, label.size()), ' ');
  out->append(value).push_back('\n');
}

void plainNames(std::string* out, std::string_view label, const std::vector<std::string_view>& list) {
  if (list.empty()) return;
  std::string joined;
  for (std::string_view n : list) {
    if (!joined.empty()) joined.append(", ");
    joined.append(n);
  }
  plainLine(out, label, joined);
}

void printPlain(const std::vector<Principal>& principals) {
  std::string out;
  bool first = true;
  for (const Principal& p : principals) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(p.name).push_back('\n');
    plainLine(&out, "realm", std::string(kSystemRealm) + " (system)");
    plainNames(&out, "memberOf", p.memberOf);
    plainNames(&out, "memberGroups", p.memberGroups);
    plainNames(&out, "memberUsers", p.memberUsers);
    plainLine(&out, "cn", p.name);
    if (!p.description.empty()) plainLine(&out, "description", p.description);
    plainLine(&out, "name", p.name);
    plainLine(&out, "objectClass", p.objectClass);
    plainLine(&out, "objectSid", p.sid);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::vector<Principal> userPrincipals(std::vector<User>& users, const std::vector<Group>& groups) {
  std::unordered_map<std::string_view, size_t> byName;
  for (size_t i = 0; i < users.size(); ++i) byName.emplace(users[i].name, i);
  std::unordered_map<uint32_t, size_t> byGid;
  for (size_t g = 0; g < groups.size(); ++g) byGid.emplace(groups[g].gid, g);
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const std::string& m : groups[g].members) {
      auto u = byName.find(m);
      if (u != byName.end()) users[u->second].groups.push_back(static_cast<uint32_t>(g));
    }
  }
  sortByName(&users);
  std::vector<Principal> principals(users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    const User& u = users[i];
    Principal& p = principals[i];
    p.name = u.name;
    auto primary = byGid.find(u.gid);
    p.memberOf.push_back(primary == byGid.end() ? std::string_view() : groups[primary->second].name);
    for (uint32_t g : u.groups) {
      if (groups[g].gid != u.gid) p.memberOf.push_back(groups[g].name);
    }
    sortNames(&p.memberOf);
    p.description = u.description;
    p.objectClass = "user";
    p.sid = "S-1-22-1-" + std::to_string(u.uid);
  }
  return principals;
}

std::vector<Principal> groupPrincipals(const std::vector<User>& users, std::vector<Group>& groups) {
  sortByName(&groups);  // first: the indexes below point into the names
  std::unordered_set<std::string_view> userNames;
  for (const User& u : users) userNames.insert(u.name);
  std::unordered_set<std::string_view> groupNames;
  for (const Group& g : groups) groupNames.insert(g.name);
  std::unordered_map<std::string_view, std::vector<std::string_view>> parents;
  for (const Group& g : groups) {
    for (const std::string& m : g.members) {
      if (m != g.name && groupNames.count(m) != 0 && userNames.count(m) == 0)
        parents[m].push_back(g.name);
    }
  }
  std::vector<Principal> principals(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    Principal& p = principals[i];
    p.name = g.name;
    for (const std::string& m : g.members) {
      const bool groupOnly = groupNames.count(m) != 0 && userNames.count(m) == 0;
      (groupOnly ? p.memberGroups : p.memberUsers).push_back(m);
    }
    sortNames(&p.memberGroups);
    sortNames(&p.memberUsers);
    auto found = parents.find(g.name);
    if (found != parents.end()) p.memberOf = found->second;
    sortNames(&p.memberOf);
    p.objectClass = "group";
    p.sid = "S-1-22-2-" + std::to_string(g.gid);
  }
  return principals;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string what;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) json = true;
    else what = argv[i];
  }
  if (what != "users" && what != "groups") {
    std::fprintf(stderr, "usage: %s [--json] users|groups\n", argv[0]);
    return 2;
  }
  std::vector<User> users = readUsers();
  std::vector<Group> groups = readGroups();
  const std::vector<Principal> principals =
      what == "users" ? userPrincipals(users, groups) : groupPrincipals(users, groups);
  if (json) {
    Json().print(principals);
  } else {
    printPlain(principals);
  }
  return 0;
}
