/*
 * Turns the parsed options of one command into one HTTP request: method, target and, where the
 * command has one, a JSON body. apiRequestOf picks the route by command; the helpers above it fill
 * in the parts. GET and DELETE requests carry their arguments in the query, POST and PATCH
 * requests in a JSON object written straight into out->body. Nothing here clears that body first,
 * so the caller hands in an empty one. The password is written only into bodies, never into a
 * target.
 */
#include "host/api_request.h"

#include <map>
#include <vector>

#include <rapidjson/writer.h>

#include "framework/security/realm.h"

namespace {

using Writer = rapidjson::Writer<WipingText>;

// Gathers a query string pair by pair. Values are percent-encoded but keys go in as they are, so
// keys must be plain URL-ready literals. Adding name "a b" and then realm "sql" gives
// "?name=a%20b&realm=sql"; with no pair the text stays empty, so a caller can append it to a path
// unconditionally.
class Query {
 public:
  void add(const char* key, const std::string& value) {
    text_ += text_.empty() ? '?' : '&';
    text_ += key;
    text_ += '=';
    text_ += percentEncoded(value);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The realm as the command line reads it back: the well-known names, else the id's text.
std::string realmWord(const QORGUID& id) {
  if (id == QORRealm::systemRealmID) return "system";
  if (id == QORRealm::sqlRealmID) return "sql";
  if (id == QORRealm::autoRealmID) return "auto";
  return id.toString();
}

// A member as the command line writes it: NAME in the group's realm, else NAME@REALM. A name
// that holds '@' carries its realm always, so that reading it back cannot take the end of the
// name for a realm.
std::string memberWord(const QORAuthName& member, const QORGUID& groupRealm) {
  const std::string name = member.name.isPresent() ? member.name.get() : std::string();
  // In a group of the system realm, its own member "bob" stays "bob", while its own member
  // "bob@sql" becomes "bob@sql@system".
  if (member.realmId == groupRealm && name.find('@') == std::string::npos) return name;
  return name + "@" + realmWord(member.realmId);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : ",") + w;
  return text;
}

void key(Writer& w, const char* name) { w.Key(name); }
// The length is passed along, so a value holding a NUL byte is written whole instead of ending
// there.
void text(Writer& w, const std::string& value) {
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}
void field(Writer& w, const char* name, const std::string& value) {
  key(w, name);
  text(w, value);
}

// Without a given realm the key is left out, rather than sent with whatever realmId holds.
void realmField(Writer& w, const Options& o) {
  if (o.realmGiven) field(w, "realm", realmWord(o.realmId));
}

// The command decides, not the password's content: an empty password is still sent as "" when the
// command needs one.
void passwordField(Writer& w, const Options& o, const SecretText& password) {
  if (commandNeedsPassword(o)) field(w, "password", password.get());
}

// The attribute changes of one kind as {ATTR: [VALUE...]}; none of that kind: no key.
void changes(Writer& w, const char* name, const Options& o, QORNamedOpStrListProperty::Op op) {
  // The object is opened at the first change of the wanted kind and closed only if it was opened.
  // One kReplace change of mail to a and b, under the name "set", gives "set":{"mail":["a","b"]}.
  bool any = false;
  for (const Options::AttributeChange& c : o.attributeChanges) {
    if (c.op != op) continue;
    if (!any) {
      key(w, name);
      w.StartObject();
      any = true;
    }
    key(w, c.attribute.c_str());
    w.StartArray();
    for (const std::string& v : c.values) text(w, v);
    w.EndArray();
  }
  if (any) w.EndObject();
}

// An empty name is left out, but a domain counts by presence: one given as empty text is still
// sent, as "domain=".
void principalQuery(const Options& o, Query* q) {
  if (!o.name.empty()) q->add("name", o.name);
  if (o.domain.isPresent()) q->add("domain", o.domain.get());
  if (o.realmGiven) q->add("realm", realmWord(o.realmId));
}

std::string listingTarget(const char* path, const Options& o) {
  Query q;
  principalQuery(o, &q);
  // The pair travels as one value, so its own '=' is encoded too: attribute cn with pattern a*
  // becomes "match=cn%3Da%2A".
  if (o.match) q.add("match", o.matchAttribute + "=" + o.matchPattern);
  if (o.attributeSelection == AttributeSelection::kAll) q.add("allAttrs", "true");
  if (o.attributeSelection == AttributeSelection::kNamed) q.add("attrs", joined(o.attributes));
  return std::string(path) + q.text();
}

// Shared by adding and changing a realm. Fields are tested for presence, not content, so a
// directory number of 0 is sent, and a change names only what was given.
void realmFields(Writer& w, const Options& o, const SecretText& password) {
  if (o.realmName.isPresent()) field(w, "name", o.realmName.get());
  if (o.directory.isPresent()) field(w, "directory", o.directory.get());
  if (o.directoryNumber.isPresent()) {
    key(w, "number");
    w.Int(o.directoryNumber.get());
  }
  if (o.login.isPresent()) field(w, "login", o.login.get());
  passwordField(w, o, password);
}

// Repeats the key for each name: a and b give "?name=a&name=b". The realm is sent once for the
// whole set, from the options; the realmId of the single names is not written.
std::string namesTarget(const char* path, const Options& o) {
  Query q;
  for (const QORAuthName& n : o.names) q.add("name", n.name.isPresent() ? n.name.get() : "");
  if (o.realmGiven) q.add("realm", realmWord(o.realmId));
  return std::string(path) + q.text();
}

// An edit names the principal in the path and sends its changes under three keys, one per
// operation; a creation names it in the body and writes only the kReplace changes, as
// "attributes". The realm goes into the body either way.
void principalChange(const char* collection, const Options& o, const SecretText& password,
                     bool edit, ApiRequest* out) {
  Writer w(out->body);
  w.StartObject();
  realmField(w, o);
  if (edit) {
    out->method = "PATCH";
    // Encoding turns a '/' in the name into %2F, so the name stays one path segment.
    out->target = std::string(collection) + "/" + percentEncoded(o.name);
    if (o.newName.isPresent()) field(w, "newName", o.newName.get());
    changes(w, "set", o, QORNamedOpStrListProperty::kReplace);
    changes(w, "add", o, QORNamedOpStrListProperty::kAdd);
    changes(w, "del", o, QORNamedOpStrListProperty::kDelete);
  } else {
    out->method = "POST";
    out->target = collection;
    field(w, "name", o.name);
    changes(w, "attributes", o, QORNamedOpStrListProperty::kReplace);
  }
  passwordField(w, o, password);
  w.EndObject();
}

// Removal lists the members in the query, addition in a JSON array. Both shorten member names
// against o.realmId, even when no realm was given and none is sent.
void membership(const Options& o, bool add, ApiRequest* out) {
  const std::string path = "/v1/groups/" + percentEncoded(o.name) + "/members";
  if (!add) {
    Query q;
    for (const QORAuthName& m : o.members) q.add("member", memberWord(m, o.realmId));
    if (o.realmGiven) q.add("realm", realmWord(o.realmId));
    out->method = "DELETE";
    out->target = path + q.text();
    return;
  }
  out->method = "POST";
  out->target = path;
  Writer w(out->body);
  w.StartObject();
  realmField(w, o);
  key(w, "members");
  w.StartArray();
  for (const QORAuthName& m : o.members) text(w, memberWord(m, o.realmId));
  w.EndArray();
  w.EndObject();
}

void get(const std::string& target, ApiRequest* out) {
  out->method = "GET";
  out->target = target;
}

}  // namespace

std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, not characters: a UTF-8 "é" (C3 A9) becomes "%C3%A9". The unsigned type
  // matters, since a negative char would index outside kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Each case fills in the request and returns, except the last, which leaves the switch for the
// health request below it.
void apiRequestOf(const Options& o, const SecretText& password, ApiRequest* out) {
  Query q;
  switch (o.command) {
    case Command::kAuthenticate: {
      out->method = "POST";
      out->target = "/v1/authenticate";
      Writer w(out->body);
      w.StartObject();
      field(w, "name", o.name);
      if (o.domain.isPresent()) field(w, "domain", o.domain.get());
      realmField(w, o);
      passwordField(w, o, password);
      w.EndObject();
      return;
    }
    case Command::kSid:
      principalQuery(o, &q);
      return get("/v1/sid" + q.text(), out);
    case Command::kName:
      q.add("sid", o.sid.toString());
      if (o.realmGiven) q.add("realm", realmWord(o.realmId));
      return get("/v1/name" + q.text(), out);
    case Command::kToken:
      q.add("sid", o.sid.toString());
      return get("/v1/token" + q.text(), out);
    case Command::kUsers:
      return get(listingTarget("/v1/users", o), out);
    case Command::kGroups:
      return get(listingTarget("/v1/groups", o), out);
    case Command::kRealmsList:
      return get("/v1/realms", out);
    case Command::kRealmsAdd:
    case Command::kRealmsSet: {
      const bool add = o.command == Command::kRealmsAdd;
      out->method = add ? "POST" : "PATCH";
      out->target = add ? "/v1/realms" : "/v1/realms/" + o.realmToChange.toString();
      Writer w(out->body);
      w.StartObject();
      realmFields(w, o, password);
      w.EndObject();
      return;
    }
    case Command::kRealmsDel:
      out->method = "DELETE";
      out->target = "/v1/realms/" + o.realmToChange.toString();
      return;
    case Command::kUserAdd:
    case Command::kUserEdit:
      return principalChange("/v1/users", o, password, o.command == Command::kUserEdit, out);
    case Command::kGroupAdd:
    case Command::kGroupEdit:
      return principalChange("/v1/groups", o, password, o.command == Command::kGroupEdit, out);
    case Command::kUserDel:
      out->method = "DELETE";
      out->target = namesTarget("/v1/users", o);
      return;
    case Command::kGroupDel:
      out->method = "DELETE";
      out->target = namesTarget("/v1/groups", o);
      return;
    case Command::kGroupAddMember:
    case Command::kGroupDelMember:
      return membership(o, o.command == Command::kGroupAddMember, out);
    // Listing and flushing share one target, so both select entries by the same realm and name;
    // with neither given, the path stands alone.
    case Command::kCacheList:
    case Command::kCacheFlush:
      if (o.realmGiven) q.add("realm", realmWord(o.realmId));
      if (!o.name.empty()) q.add("name", o.name);
      get("/v1/cache" + q.text(), out);
      // Must follow get(), which sets the method to GET.
      if (o.command == Command::kCacheFlush) out->method = "DELETE";
      return;
    // Reading the state is a GET with a query; a reset is a POST whose body is an empty object
    // when neither name nor realm was given.
    case Command::kFaillock: {
      if (!o.reset) {
        if (!o.name.empty()) q.add("name", o.name);
        if (o.realmGiven) q.add("realm", realmWord(o.realmId));
        return get("/v1/faillock" + q.text(), out);
      }
      out->method = "POST";
      out->target = "/v1/faillock/reset";
      Writer w(out->body);
      w.StartObject();
      if (!o.name.empty()) field(w, "name", o.name);
      if (o.realmGiven) field(w, "realm", realmWord(o.realmId));
      w.EndObject();
      return;
    }
    case Command::kPlugins:
      break;
  }
  get("/v1/health", out);
}
