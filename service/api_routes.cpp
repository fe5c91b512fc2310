/*
 * Turns an HTTP method, path and set of fields into the words of a command line, or into a refusal
 * with a status and an error text. routeRequest cuts the path into segments, looks them up in a
 * fixed table and runs the matching entry's builder, which pulls its fields through a FieldReader.
 * The reader takes what it reads out of the caller's RequestFields and keeps the first misfit, so
 * a builder need not stop at an error; problem() is asked once it is done. Fields still there by
 * then refuse the request. Nothing is executed here: the words go back in a RoutedRequest, whose
 * refusal must be looked at before its words.
 */
#include "service/api_routes.h"

#include <functional>
#include <map>

namespace {

using Words = std::vector<std::string>;

// The fields of one request as a route reads them; the first misfit is kept as the refusal.
class FieldReader {
 public:
  explicit FieldReader(RequestFields& fields) : fields_(fields) {}

  // An optional text field as --option=VALUE.
  void option(const char* field, const char* option, Words* words) {
    std::string value;
    // Option and value form one word, so a value that begins with a dash or holds spaces stays
    // part of its option: realm "-x" gives --realm=-x.
    if (text(field, &value)) words->push_back(std::string(option) + "=" + value);
  }
  // A text field that must be there.
  bool required(const char* field, std::string* out) {
    if (text(field, out)) return true;
    // After a field of the wrong kind this second complaint is dropped, because text() has already
    // recorded its own and fail() keeps the first.
    fail(std::string("the field '") + field + "' is required");
    return false;
  }
  // True only when the field is there and fits. False covers both absence, which is no error, and
  // a misfit, which is recorded. A number passes as its text, so a name of 42 reads as "42".
  bool text(const char* field, std::string* out) {
    auto found = fields_.values.find(field);
    if (found == fields_.values.end()) return false;
    // The value has to be moved out before the erase destroys the element. The field goes even
    // when its kind does not fit, and a second read of the same name finds nothing.
    const FieldValue value = std::move(found->second);
    fields_.values.erase(found);
    if (value.kind == FieldValue::Kind::kText || value.kind == FieldValue::Kind::kNumber) {
      *out = value.text;
      return true;
    }
    fail(std::string("the field '") + field + "' must be a text");
    return false;
  }
  // Stricter than text(): a value of kind kText is refused here even when it consists of digits.
  bool number(const char* field, std::string* out) {
    auto found = fields_.values.find(field);
    if (found == fields_.values.end()) return false;
    const FieldValue value = std::move(found->second);
    fields_.values.erase(found);
    if (value.kind == FieldValue::Kind::kNumber) {
      *out = value.text;
      return true;
    }
    fail(std::string("the field '") + field + "' must be a whole number");
    return false;
  }
  // true / false, in a body or a query ("true", "1", "false", "0").
  bool flag(const char* field) {
    // An absent flag reads as false without an error; a misfit also returns false, but leaves a
    // refusal behind.
    auto found = fields_.values.find(field);
    if (found == fields_.values.end()) return false;
    const FieldValue value = std::move(found->second);
    fields_.values.erase(found);
    const bool kindFits = value.kind == FieldValue::Kind::kFlag ||
                          value.kind == FieldValue::Kind::kText;
    // The kind is tested along with the text, so a number 1 is refused while the text "1" is
    // accepted.
    if (kindFits && (value.text == "true" || value.text == "1")) return true;
    if (kindFits && (value.text == "false" || value.text == "0")) return false;
    fail(std::string("the field '") + field + "' must be true or false");
    return false;
  }
  // A list of texts; a single text counts as a list of one.
  Words list(const char* field) {
    // An absent field and a misfit both give an empty list. A caller that needs an entry adds its
    // own complaint, which counts only when the field was absent or itself an empty list.
    auto found = fields_.values.find(field);
    if (found == fields_.values.end()) return {};
    const FieldValue value = std::move(found->second);
    fields_.values.erase(found);
    if (value.kind == FieldValue::Kind::kList) return value.list;
    if (value.kind == FieldValue::Kind::kText) return {value.text};
    fail(std::string("the field '") + field + "' must be a list of texts");
    return {};
  }
  // {ATTR: [VALUE...]} as one --option=ATTR=VALUE per value; with `whole`, an empty list as
  // --option=ATTR (the whole attribute).
  void attributes(const char* field, const char* option, bool whole, Words* words) {
    auto found = fields_.values.find(field);
    if (found == fields_.values.end()) return;
    const FieldValue value = std::move(found->second);
    fields_.values.erase(found);
    if (value.kind != FieldValue::Kind::kAttributes) {
      fail(std::string("the field '") + field + "' must be an object of value lists");
      return;
    }
    for (const auto& attribute : value.attributes) {
      // An empty list has two meanings: with `whole` it names the attribute alone, otherwise it is
      // refused. For {"mail": []}, del gives --del-value=mail, while set and add fail.
      if (attribute.second.empty() && whole) {
        words->push_back(std::string(option) + "=" + attribute.first);
        continue;
      }
      if (attribute.second.empty()) {
        fail(std::string("the field '") + field + "' gives " + attribute.first + " no value");
        return;
      }
      for (const std::string& v : attribute.second) {
        words->push_back(std::string(option) + "=" + attribute.first + "=" + v);
      }
    }
  }
  // With a password in the body: the flag that makes the command take it.
  void passwordFlag(Words* words) {
    // The words carry only the flag, never the password itself, which this reader does not touch.
    if (fields_.passwordGiven) words->push_back("--password-stdin");
  }

  void fail(const std::string& error) {
    if (error_.empty()) error_ = error;
  }
  // The refusal, if any: the first misfit, else the first field no route reads.
  std::string problem() const {
    if (!error_.empty()) return error_;
    if (!fields_.values.empty()) return "unknown field '" + fields_.values.begin()->first + "'";
    return std::string();
  }

 private:
  // The caller's own object, not a copy: it must outlive the reader, and it shrinks with each
  // field read.
  RequestFields& fields_;
  std::string error_;
};

using Builder = std::function<Words(FieldReader&, const std::vector<std::string>& params)>;

// One table entry. A pattern matches a path with the same number of segments, and the builder gets
// one parameter for each "*", in path order.
struct Route {
  const char* method;
  std::vector<const char*> pattern;  // "*" stands for one parameter segment
  Builder build;
};

// Builds a query about one principal. The name follows "--", by convention the end of the options,
// so that a name with a leading dash is not taken for one. A missing required name leaves the
// words short, but the reader then holds the refusal.
Words principalQuery(const char* command, FieldReader& f, bool nameRequired) {
  Words w = {command};
  f.option("domain", "--domain", &w);
  f.option("realm", "--realm", &w);
  std::string name;
  if (nameRequired ? f.required("name", &name) : f.text("name", &name)) {
    w.push_back("--");
    w.push_back(name);
  }
  return w;
}

// Here the name is optional; without it neither "--" nor a positional is added.
Words listing(const char* command, FieldReader& f) {
  Words w = {command};
  f.option("realm", "--realm", &w);
  f.option("match", "--match", &w);
  f.option("attrs", "--attrs", &w);
  if (f.flag("allAttrs")) w.push_back("--all-attrs");
  std::string name;
  if (f.text("name", &name)) {
    w.push_back("--");
    w.push_back(name);
  }
  return w;
}

// Takes the command words by value and appends to them, so that adding and changing a realm share
// one set of fields. None of them is required here. Positionals must be added after this call, as
// options belong before "--".
Words realmFields(Words w, FieldReader& f) {
  f.option("name", "--name", &w);
  f.option("directory", "--directory", &w);
  std::string number;
  if (f.number("number", &number)) w.push_back("--number=" + number);
  f.option("login", "--login", &w);
  f.passwordFlag(&w);
  return w;
}

Words principalAdd(const char* kind, FieldReader& f) {
  Words w = {kind, "add"};
  f.option("realm", "--realm", &w);
  f.option("description", "--description", &w);
  f.attributes("attributes", "--attr", false, &w);
  std::string name;
  // The unfinished command is never a valid answer: required() has recorded an error, which
  // routeRequest turns into a 400.
  if (!f.required("name", &name)) return w;
  w.push_back("--");
  w.push_back(name);
  return w;
}

// The name comes from the path and picks the principal to edit; a rename comes from the field
// newName.
Words principalEdit(const char* kind, FieldReader& f, const std::string& name) {
  Words w = {kind, "edit"};
  f.option("realm", "--realm", &w);
  f.option("description", "--description", &w);
  f.option("newName", "--new-name", &w);
  f.attributes("set", "--attr", false, &w);
  f.attributes("add", "--add-value", false, &w);
  f.attributes("del", "--del-value", true, &w);
  // The std::string makes this a comparison of characters; two const char* would compare
  // addresses.
  if (std::string(kind) == "user") f.passwordFlag(&w);
  w.push_back("--");
  w.push_back(name);
  return w;
}

// Appends "--" even when there are no positionals, so callers with an optional name call it only
// once they have one.
Words withPositionals(Words w, const Words& positionals) {
  w.push_back("--");
  w.insert(w.end(), positionals.begin(), positionals.end());
  return w;
}

Words principalDelete(const char* kind, FieldReader& f) {
  Words w = {kind, "del"};
  f.option("realm", "--realm", &w);
  const Words names = f.list("name");
  if (names.empty()) f.fail("the field 'name' is required (one or more names)");
  return withPositionals(w, names);
}

// The group comes first among the positionals, then the members: group ops with members a and b
// gives group add-member -- ops a b. `body` selects the field name, "members" or "member"; the
// other one stays unread and is refused as unknown.
Words membership(const char* leaf, FieldReader& f, const std::string& group, bool body) {
  Words w = {"group", leaf};
  f.option("realm", "--realm", &w);
  Words names = {group};
  const Words members = f.list(body ? "members" : "member");
  if (members.empty()) f.fail(body ? "the field 'members' is required (one or more members)"
                                   : "the field 'member' is required (one or more members)");
  names.insert(names.end(), members.begin(), members.end());
  return withPositionals(w, names);
}

Words cacheWords(const char* leaf, FieldReader& f) {
  Words w = {"cache", leaf};
  f.option("realm", "--realm", &w);
  std::string name;
  if (f.text("name", &name)) w = withPositionals(w, {name});
  return w;
}

// `reset` is fixed by the route, not read from a field, so a GET cannot ask for a reset: a field
// of that name is refused as unknown.
Words faillock(FieldReader& f, bool reset) {
  Words w = {"faillock"};
  if (reset) w.push_back("--reset");
  f.option("realm", "--realm", &w);
  std::string name;
  if (f.text("name", &name)) w = withPositionals(w, {name});
  return w;
}

// The table is built on the first call, which C++ makes safe between threads, and is const from
// then on. No two entries share both method and pattern, so their order affects only the order of
// methods in `allow`.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"POST", {"authenticate"},
       [](FieldReader& f, const auto&) { return principalQuery("authenticate", f, true); }},
      {"GET", {"sid"}, [](FieldReader& f, const auto&) { return principalQuery("sid", f, true); }},
      {"GET", {"name"},
       [](FieldReader& f, const auto&) {
         Words w = {"name"};
         f.option("realm", "--realm", &w);
         std::string sid;
         if (f.required("sid", &sid)) w = withPositionals(w, {sid});
         return w;
       }},
      {"GET", {"token"},
       [](FieldReader& f, const auto&) {
         // This route reads no realm, so a request that sends one is refused for an unknown field.
         std::string sid;
         return f.required("sid", &sid) ? withPositionals({"token"}, {sid}) : Words{"token"};
       }},
      {"GET", {"users"}, [](FieldReader& f, const auto&) { return listing("users", f); }},
      {"GET", {"groups"}, [](FieldReader& f, const auto&) { return listing("groups", f); }},
      {"POST", {"users"}, [](FieldReader& f, const auto&) { return principalAdd("user", f); }},
      {"POST", {"groups"}, [](FieldReader& f, const auto&) { return principalAdd("group", f); }},
      {"DELETE", {"users"},
       [](FieldReader& f, const auto&) { return principalDelete("user", f); }},
      {"DELETE", {"groups"},
       [](FieldReader& f, const auto&) { return principalDelete("group", f); }},
      {"PATCH", {"users", "*"},
       [](FieldReader& f, const auto& p) { return principalEdit("user", f, p[0]); }},
      {"PATCH", {"groups", "*"},
       [](FieldReader& f, const auto& p) { return principalEdit("group", f, p[0]); }},
      {"POST", {"groups", "*", "members"},
       [](FieldReader& f, const auto& p) { return membership("add-member", f, p[0], true); }},
      {"DELETE", {"groups", "*", "members"},
       [](FieldReader& f, const auto& p) { return membership("del-member", f, p[0], false); }},
      {"GET", {"realms"}, [](FieldReader&, const auto&) { return Words{"realms", "list"}; }},
      {"POST", {"realms"},
       [](FieldReader& f, const auto&) { return realmFields({"realms", "add"}, f); }},
      {"PATCH", {"realms", "*"},
       [](FieldReader& f, const auto& p) {
         // The realm's id comes from the path and goes last, behind the options that realmFields
         // adds.
         return withPositionals(realmFields({"realms", "set"}, f), {p[0]});
       }},
      {"DELETE", {"realms", "*"},
       [](FieldReader&, const auto& p) { return withPositionals({"realms", "del"}, {p[0]}); }},
      {"GET", {"cache"}, [](FieldReader& f, const auto&) { return cacheWords("list", f); }},
      {"DELETE", {"cache"}, [](FieldReader& f, const auto&) { return cacheWords("flush", f); }},
      {"GET", {"faillock"}, [](FieldReader& f, const auto&) { return faillock(f, false); }},
      {"POST", {"faillock", "reset"},
       [](FieldReader& f, const auto&) { return faillock(f, true); }},
      {"GET", {"health"}, [](FieldReader&, const auto&) { return Words{}; }},
  };
  return table;
}

// The path's segments below /v1/, decoded; false for a path outside it or with an empty or
// broken segment.
bool segmentsOf(const std::string& path, std::vector<std::string>* out) {
  const std::string prefix = "/v1/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  size_t start = prefix.size();
  for (;;) {
    // The path is cut at slashes before decoding, so an encoded slash stays inside its segment:
    // /v1/groups/a%2Fb/members yields groups, a/b and members.
    const size_t slash = path.find('/', start);
    const std::string raw = path.substr(start, slash == std::string::npos ? slash : slash - start);
    std::string segment;
    // An empty piece fails the whole path, so /v1/, /v1/users/ and /v1//users are all refused.
    // Segments already added stay in *out, which means nothing after a false return.
    if (raw.empty() || !percentDecoded(raw, false, &segment)) return false;
    out->push_back(segment);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// `params` holds the route's parameters only after a true return: a difference in length leaves
// the old content, and a later literal mismatch leaves a partial one.
bool matches(const Route& route, const std::vector<std::string>& segments,
             std::vector<std::string>* params) {
  if (route.pattern.size() != segments.size()) return false;
  params->clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    if (std::string(route.pattern[i]) == "*") {
      params->push_back(segments[i]);
    } else if (segments[i] != route.pattern[i]) {
      return false;
    }
  }
  return true;
}

// /metrics sits where scrapers look for it, outside /v1/, and takes no fields.
RoutedRequest metricsRoute(const std::string& method, RequestFields& fields) {
  RoutedRequest out;
  if (method != "GET") {
    out.refusal = 405;
    out.allow = "GET";
    out.error = method + " is not a method of /metrics (GET)";
    return out;
  }
  out.metrics = true;
  // This reader is asked for no field, so whatever the request carries counts as unknown.
  // `metrics` is already set by then, hence a refusal has to be checked before it.
  out.error = FieldReader(fields).problem();
  if (!out.error.empty()) out.refusal = 400;
  return out;
}

}  // namespace

// Uses up `fields`: what the route reads is gone from the caller's object afterwards. Refusals are
// 404 for an unknown path, 405 for a known path with another method, and 400 for fields that do
// not fit.
RoutedRequest routeRequest(const std::string& method, const std::string& path,
                           RequestFields& fields) {
  if (path == "/metrics") return metricsRoute(method, fields);
  RoutedRequest out;
  std::vector<std::string> segments;
  if (!segmentsOf(path, &segments)) {
    out.refusal = 404;
    out.error = "no resource at " + path + " (the resources are under /v1/)";
    return out;
  }
  std::vector<std::string> params;
  const Route* found = nullptr;
  for (const Route& route : routes()) {
    if (!matches(route, segments, &params)) continue;
    if (method == route.method) {
      found = &route;
      break;
    }
    // The path fits but the method does not, so the search goes on and gathers the methods: PUT
    // /v1/users ends with "GET, POST, DELETE". A request that does find its route can leave some
    // here too (POST /v1/users leaves "GET"), so `allow` counts only with a 405.
    out.allow += (out.allow.empty() ? "" : ", ") + std::string(route.method);
  }
  if (found == nullptr) {
    out.refusal = out.allow.empty() ? 404 : 405;
    out.error = out.allow.empty() ? "no resource at " + path
                                  : method + " is not a method of " + path + " (" + out.allow + ")";
    return out;
  }
  matches(*found, segments, &params);
  FieldReader reader(fields);
  out.words = found->build(reader, params);
  // No words at all is the mark of the health route. Every other builder starts with a command
  // word, and a new one must do the same or it would be taken for health.
  out.health = out.words.empty();
  // Must come after the builder has run: before that, every field would still be unread and
  // reported as unknown.
  out.error = reader.problem();
  if (!out.error.empty()) out.refusal = 400;
  return out;
}
