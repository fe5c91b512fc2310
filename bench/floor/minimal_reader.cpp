// The floor of the listing benchmarks: the least a program must do to print what
//   qorauth [--json] users --all-attrs      and      qorauth [--json] groups --all-attrs
// print, byte for byte: read the accounts once with getpwent/getgrent, work out the
// memberships from an index of the groups, and write each principal through one fixed buffer
// as it is read (JSON through RapidJSON's writer with its strings copied run by run, as
// qorauth's host/json_writer.h writes them), in the order qorauth
// prints them: as read, or sorted by name when there are fewer than one batch of them. A
// user listing holds the groups and one user at a time; a group listing needs every group
// (and every user's name) before its first principal. A test compares its output with
// qorauth's on the fixture accounts.
//
//   qor_minimal_reader [--json] users|groups
//
// Text is printed as it is (qorauth escapes control characters in plain output; benchmark
// accounts hold none). Threads: single-threaded program.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <rapidjson/prettywriter.h>

namespace {

constexpr std::string_view kSystemRealm = "00000000-0000-0000-0000-000000000010";
// qorauth's batch: a listing of fewer principals is sorted by name, a longer one goes as read.
constexpr size_t kBatch = 256;

// One fixed buffer in front of standard output; also a RapidJSON output stream.
class FixedOut {
 public:
  using Ch = char;
  ~FixedOut() { Flush(); }
  void Put(char c) {
    if (used_ == sizeof buffer_) Flush();
    buffer_[used_++] = c;
  }
  // RapidJSON reserves at most six bytes per byte of a text: the benchmark's texts are far
  // below a sixth of the buffer, and one that is not ends the program rather than overflow.
  void Reserve(size_t count) {
    if (sizeof buffer_ - used_ < count) Flush();
    if (count > sizeof buffer_) {
      std::fprintf(stderr, "qor_minimal_reader: a text too long for the buffer\n");
      std::exit(1);
    }
  }
  void PutUnsafe(char c) { buffer_[used_++] = c; }
  // Indentation as one fill, as qorauth's output buffer writes it.
  void putMany(char c, size_t count) {
    Reserve(count);
    std::memset(buffer_ + used_, c, count);
    used_ += count;
  }
  void append(std::string_view text) {
    while (!text.empty()) {
      if (used_ == sizeof buffer_) Flush();
      const size_t n = std::min(text.size(), sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
  }
  void Flush() {
    size_t at = 0;
    while (at < used_) {
      const ssize_t n = ::write(STDOUT_FILENO, buffer_ + at, used_ - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  char buffer_[1 << 20];
  size_t used_ = 0;
};

FixedOut out;

}  // namespace

namespace rapidjson {
template <>
inline void PutReserve(FixedOut& stream, size_t count) {
  stream.Reserve(count);
}
template <>
inline void PutUnsafe(FixedOut& stream, char c) {
  stream.PutUnsafe(c);
}
template <>
inline void PutN(FixedOut& stream, char c, size_t n) {
  stream.putMany(c, n);
}
}  // namespace rapidjson

namespace {

// Whether a byte of the eight is below 0x20, a quote or a backslash.
bool mayNeedEscape(const char* eight) {
  constexpr uint64_t kEach = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, eight, sizeof w);
  const auto zero = [](uint64_t x) { return (x - kEach) & ~x & kHigh; };
  return (((w - kEach * 0x20) & ~w & kHigh) | zero(w ^ (kEach * '"')) |
          zero(w ^ (kEach * '\\'))) != 0;
}

bool needsEscape(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// Where the first byte that needs an escape is, or the size (a word that may need one holds
// one: its bytes from there, and the short end, are looked at one by one).
size_t firstEscape(std::string_view text) {
  size_t at = 0;
  while (text.size() - at >= 8 && !mayNeedEscape(text.data() + at)) at += 8;
  while (at < text.size() && !needsEscape(text[at])) ++at;
  return at;
}

// RapidJSON's pretty writer whose strings copy the runs that need no escape at once, with
// RapidJSON's escapes for the bytes that do.
class Writer : public rapidjson::PrettyWriter<FixedOut> {
 public:
  explicit Writer(FixedOut& out) : PrettyWriter(out) {}
  bool String(const char* data, rapidjson::SizeType length) {
    PrettyPrefix(rapidjson::kStringType);
    std::string_view text(data, length);
    os_->Put('"');
    for (size_t at = firstEscape(text); at != text.size(); at = firstEscape(text)) {
      os_->append(text.substr(0, at));
      escape(static_cast<unsigned char>(text[at]));
      text.remove_prefix(at + 1);
    }
    os_->append(text);
    os_->Put('"');
    return true;
  }
  bool String(const char* text) {
    return String(text, static_cast<rapidjson::SizeType>(std::strlen(text)));
  }
  // Keys are the program's own words, which need no escape, as qorauth writes its own.
  bool Key(const char* text, rapidjson::SizeType length) {
    PrettyPrefix(rapidjson::kStringType);
    os_->Put('"');
    os_->append(std::string_view(text, length));
    os_->Put('"');
    return true;
  }

 private:
  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kShort = "\"\\\b\f\n\r\t";
    static constexpr std::string_view kLetter = "\"\\bfnrt";
    const size_t at = kShort.find(static_cast<char>(c));
    os_->Put('\\');
    if (at != std::string_view::npos) {
      os_->Put(kLetter[at]);
      return;
    }
    const char code[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    os_->append(std::string_view(code, sizeof code));
  }
};

struct Group {
  std::string name;
  uint32_t gid;
  std::vector<std::string> members;
};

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

void sortNames(std::vector<std::string_view>* names) {
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
}

// One principal as both outputs need it; its texts live as long as it.
struct Principal {
  std::string name;
  std::vector<std::string_view> memberOf, memberGroups, memberUsers;
  std::string description;
  const char* objectClass;
  std::string sid;
};

class Json {
 public:
  Json() : writer_(out) { writer_.SetIndent(' ', 2); }

  void begin() {
    writer_.StartObject();
    key("answer");
    writer_.StartObject();
    key("principals");
    writer_.StartArray();
  }
  void end() {
    writer_.EndArray();
    writer_.EndObject();
    key("message");
    writer_.String("");
    key("result");
    writer_.Int(0);
    writer_.EndObject();
    out.Put('\n');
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

  Writer writer_;
};

void plainLine(std::string* text, std::string_view label, std::string_view value) {
  text->append("  ").append(label).append(14 - std::min<size_t>(14, label.size()), ' ');
  text->append(value).push_back('\n');
}

void plainNames(std::string* text, std::string_view label,
                const std::vector<std::string_view>& list) {
  if (list.empty()) return;
  std::string joined;
  for (std::string_view n : list) {
    if (!joined.empty()) joined.append(", ");
    joined.append(n);
  }
  plainLine(text, label, joined);
}

// Prints each principal as it comes: JSON or plain blocks.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {
    if (json_) writer_.begin();
  }
  void print(const Principal& p) {
    if (json_) return writer_.principal(p);
    block_.clear();
    if (!first_) block_.push_back('\n');
    first_ = false;
    block_.append(p.name).push_back('\n');
    plainLine(&block_, "realm", std::string(kSystemRealm) + " (system)");
    plainNames(&block_, "memberOf", p.memberOf);
    plainNames(&block_, "memberGroups", p.memberGroups);
    plainNames(&block_, "memberUsers", p.memberUsers);
    plainLine(&block_, "cn", p.name);
    if (!p.description.empty()) plainLine(&block_, "description", p.description);
    plainLine(&block_, "name", p.name);
    plainLine(&block_, "objectClass", p.objectClass);
    plainLine(&block_, "objectSid", p.sid);
    out.append(block_);
  }
  void end() {
    if (json_) writer_.end();
  }

 private:
  bool json_;
  Json writer_;
  std::string block_;
  bool first_ = true;
};

// qorauth's order: the first batch waits; a listing that ends before it is whole is sorted by
// name. A name that came before is left out.
class Ordered {
 public:
  explicit Ordered(Printer& printer) : printer_(printer) {}
  void add(Principal&& p) {
    if (!seen_.insert(p.name).second) return;
    if (streaming_) return printer_.print(p);
    waiting_.push_back(std::move(p));
    if (waiting_.size() < kBatch) return;
    streaming_ = true;
    for (const Principal& w : waiting_) printer_.print(w);
    waiting_.clear();
  }
  void end() {
    std::stable_sort(waiting_.begin(), waiting_.end(),
                     [](const Principal& a, const Principal& b) { return a.name < b.name; });
    for (const Principal& w : waiting_) printer_.print(w);
    printer_.end();
  }

 private:
  Printer& printer_;
  std::unordered_set<std::string> seen_;
  std::vector<Principal> waiting_;
  bool streaming_ = false;
};

// The groups first, as an index of each member name's groups; then each user as it is read.
void listUsers(Ordered& ordered) {
  const std::vector<Group> groups = readGroups();
  std::unordered_map<std::string_view, std::vector<uint32_t>> groupsOf;
  std::unordered_map<uint32_t, size_t> byGid;
  for (size_t g = 0; g < groups.size(); ++g) {
    byGid.emplace(groups[g].gid, g);
    for (const std::string& m : groups[g].members) groupsOf[m].push_back(static_cast<uint32_t>(g));
  }
  setpwent();
  while (passwd* pw = getpwent()) {
    Principal p;
    p.name = pw->pw_name;
    const char* gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    p.description.assign(gecos, std::strcspn(gecos, ","));
    auto primary = byGid.find(pw->pw_gid);
    p.memberOf.push_back(primary == byGid.end() ? std::string_view()
                                                : std::string_view(groups[primary->second].name));
    auto found = groupsOf.find(p.name);
    if (found != groupsOf.end()) {
      for (uint32_t g : found->second) {
        if (groups[g].gid != pw->pw_gid) p.memberOf.push_back(groups[g].name);
      }
    }
    sortNames(&p.memberOf);
    p.objectClass = "user";
    p.sid = "S-1-22-1-" + std::to_string(pw->pw_uid);
    ordered.add(std::move(p));
  }
  endpwent();
  ordered.end();
}

void listGroups(Ordered& ordered) {
  std::unordered_set<std::string> userNames;
  setpwent();
  while (passwd* pw = getpwent()) userNames.insert(pw->pw_name);
  endpwent();
  const std::vector<Group> groups = readGroups();
  std::unordered_set<std::string_view> groupNames;
  for (const Group& g : groups) groupNames.insert(g.name);
  const auto groupOnly = [&](const std::string& m) {
    return groupNames.count(m) != 0 && userNames.count(m) == 0;
  };
  std::unordered_map<std::string_view, std::vector<std::string_view>> parents;
  for (const Group& g : groups) {
    for (const std::string& m : g.members) {
      if (m != g.name && groupOnly(m)) parents[m].push_back(g.name);
    }
  }
  for (const Group& g : groups) {
    Principal p;
    p.name = g.name;
    for (const std::string& m : g.members) (groupOnly(m) ? p.memberGroups : p.memberUsers).push_back(m);
    sortNames(&p.memberGroups);
    sortNames(&p.memberUsers);
    auto found = parents.find(g.name);
    if (found != parents.end()) p.memberOf = found->second;
    sortNames(&p.memberOf);
    p.objectClass = "group";
    p.sid = "S-1-22-2-" + std::to_string(g.gid);
    ordered.add(std::move(p));
  }
  ordered.end();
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
  Printer printer(json);
  Ordered ordered(printer);
  if (what == "users") {
    listUsers(ordered);
  } else {
    listGroups(ordered);
  }
  out.Flush();
  return 0;
}
