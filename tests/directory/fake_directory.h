// A directory in memory behind the DirectoryConnection interface, for unit tests of the back end.
//
// It evaluates search filters the way a server does (RFC 4515: and, or, not, equality, presence,
// substrings, \XX escapes; values compared without regard to ASCII case, objectSid by its
// bytes), pages answers with the paged-results control, and can act a server that is down, caps
// answers by a size limit, or refuses passwords. Changes work on the entries as a server's do
// (entry exists, no such object, value exists, no such attribute, all parts or none); a
// read-only state (or DN) refuses them as insufficient access; passwords set through the
// Password Modify operation land in `passwords`. It can lose the answers of changes, made or
// not, as a connection that drops or a server that does not answer in time would. Tests keep
// the shared state to change it and to read what the back end asked.
//
// Connections of one state may be used from several threads: each call takes the state's
// mutex. A call that finds its own connection in a call on another thread already counts in
// `overlaps` (a connection used by two at once), and `callTime` holds each call that long on
// its connection first, so that such sharing shows. The test reads and changes the state only
// while no call runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory/directory_connection.h"

namespace fake_directory {

// The answer to a change that never comes: the change is made or not, then answers kAnswerLost
// (kAnswerLate when late); with downAfter the directory is down from then on.
struct LostAnswer {
  bool made = true;
  bool late = false;
  bool downAfter = false;
};

struct State {
  std::vector<DirectoryEntry> entries;
  DirectoryEntry rootDse;
  std::map<std::string, std::string> passwords;  // DN (lower case) -> password
  bool down = false;
  // Entries a search answers at most; 0: no limit. Like slapd's default, it caps paged
  // searches too unless pagedUnlimited is set.
  size_t sizeLimit = 0;
  bool pagedUnlimited = false;
  std::vector<SearchRequest> requests;
  int passwordChecks = 0;
  bool readOnly = false;
  // Every change asked for, as "add DN", "modify DN", "rename DN", "remove DN", "password DN".
  std::vector<std::string> changes;
  // The parts of the last add or modify, as asked.
  std::vector<DirectoryModification> lastParts;
  // DNs (lower case) whose changes are refused as insufficient access.
  std::vector<std::string> readOnlyDns;
  // The next changes lose their answers, one each, in order.
  std::vector<LostAnswer> lostAnswers;
  // Runs before each change is made, with its "add DN"-style text: another client at work. A
  // status other than kOk refuses the change with it.
  std::function<DirectoryStatus(State&, const std::string&)> beforeChange;
  // Runs at each search, the state's mutex held: a test sees how far a listing has read.
  std::function<void(const SearchRequest&)> onSearch;
  // Bases a search is refused for as a server refuses a value that is no DN.
  std::vector<std::string> invalidBases;
  // What serverText() of connections made from now on answers.
  std::string server = "ldap://fake:389";
  // Every pinServer() call, in order.
  std::vector<std::string> pins;

  std::mutex mutex;
  std::chrono::microseconds callTime{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> connectionsMade{0};
  std::atomic<int> connectionsClosed{0};
};

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Entries in a few lines: entry("uid=a,ou=people,dc=x", {{"objectClass", {"posixAccount"}}}).
inline DirectoryEntry entry(
    const std::string& dn,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
  DirectoryEntry e;
  e.dn = dn;
  for (const auto& a : attributes) {
    e.attributes[lower(a.first)] = a.second;
    e.spellings[lower(a.first)] = a.first;
  }
  return e;
}

class FilterMatcher {
 public:
  FilterMatcher(const std::string& filter, const DirectoryEntry& entry) : f_(filter), e_(entry) {}
  bool matches() {
    pos_ = 0;
    const bool result = parse();
    return ok_ && pos_ == f_.size() && result;
  }
  bool wellFormed() {
    matches();
    return ok_ && pos_ == f_.size();
  }

 private:
  bool parse() {
    if (!expect('(')) return false;
    bool result = false;
    if (peek() == '&' || peek() == '|') {
      const bool isAnd = f_[pos_++] == '&';
      result = isAnd;
      while (ok_ && peek() == '(') {
        const bool r = parse();
        result = isAnd ? (result && r) : (result || r);
      }
    } else if (peek() == '!') {
      ++pos_;
      result = !parse();
    } else {
      result = item();
    }
    expect(')');
    return result;
  }

  bool item() {
    const size_t eq = f_.find('=', pos_);
    if (eq == std::string::npos) return fail();
    const std::string attribute = lower(f_.substr(pos_, eq - pos_));
    pos_ = eq + 1;
    std::vector<std::string> parts(1);
    bool wildcard = false;
    while (pos_ < f_.size() && f_[pos_] != ')') {
      const char c = f_[pos_++];
      if (c == '(') return fail();
      if (c == '*') {
        parts.emplace_back();
        wildcard = true;
      } else if (c == '\\') {
        if (pos_ + 2 > f_.size()) return fail();
        parts.back().push_back(static_cast<char>(std::stoi(f_.substr(pos_, 2), nullptr, 16)));
        pos_ += 2;
      } else {
        parts.back().push_back(c);
      }
    }
    const bool binary = attribute == "objectsid";
    for (const std::string& raw : e_.values(attribute)) {
      const std::string value = binary ? raw : lower(raw);
      if (!wildcard) {
        if (value == (binary ? parts[0] : lower(parts[0]))) return true;
      } else if (substrings(value, parts, binary)) {
        return true;
      }
    }
    return false;
  }

  static bool substrings(const std::string& value, const std::vector<std::string>& parts,
                         bool binary) {
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string part = binary ? parts[i] : lower(parts[i]);
      if (part.empty()) continue;
      if (i == 0) {
        if (value.compare(0, part.size(), part) != 0) return false;
        at = part.size();
      } else if (i + 1 == parts.size()) {
        return value.size() >= at + part.size() &&
               value.compare(value.size() - part.size(), part.size(), part) == 0;
      } else {
        const size_t found = value.find(part, at);
        if (found == std::string::npos) return false;
        at = found + part.size();
      }
    }
    return true;
  }

  char peek() const { return pos_ < f_.size() ? f_[pos_] : '\0'; }
  bool expect(char c) {
    if (peek() != c) return fail();
    ++pos_;
    return true;
  }
  bool fail() {
    ok_ = false;
    pos_ = f_.size();
    return false;
  }

  const std::string& f_;
  const DirectoryEntry& e_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class FakeConnection : public DirectoryConnection {
 public:
  explicit FakeConnection(std::shared_ptr<State> state)
      : state_(std::move(state)), server_(state_->server) {
    ++state_->connectionsMade;
  }
  ~FakeConnection() override { ++state_->connectionsClosed; }

  DirectoryResult search(const SearchRequest& request, SearchPage* page) override {
    const Call call(*this);
    state_->requests.push_back(request);
    if (state_->onSearch) state_->onSearch(request);
    page->entries.clear();
    page->cookie.clear();
    if (state_->down) return DirectoryResult::failure(DirectoryStatus::kUnreachable, "fake: down");
    if (request.base.empty() && request.scope == SearchScope::kBase) {
      page->entries.push_back(state_->rootDse);
      return DirectoryResult::success();
    }
    if (std::find(state_->invalidBases.begin(), state_->invalidBases.end(), request.base) !=
        state_->invalidBases.end()) {
      return DirectoryResult::failure(DirectoryStatus::kFailed, "fake: invalid DN syntax");
    }
    DirectoryEntry probe;
    if (!FilterMatcher(request.filter, probe).wellFormed()) {
      return DirectoryResult::failure(DirectoryStatus::kFailed,
                                      "fake: bad filter " + request.filter);
    }
    std::vector<const DirectoryEntry*> matches;
    bool baseFound = false;
    for (const DirectoryEntry& e : state_->entries) {
      const std::string dn = lower(e.dn), base = lower(request.base);
      const bool inScope =
          request.scope == SearchScope::kBase
              ? dn == base
              : dn == base || (dn.size() > base.size() &&
                               dn.compare(dn.size() - base.size(), base.size(), base) == 0 &&
                               dn[dn.size() - base.size() - 1] == ',');
      baseFound = baseFound || dn == base;
      if (inScope && FilterMatcher(request.filter, e).matches()) matches.push_back(&e);
    }
    if (!baseFound)
      return DirectoryResult::failure(DirectoryStatus::kNoSuchObject, "fake: no base");
    const size_t first = request.cookie.empty() ? 0 : std::stoul(request.cookie);
    const size_t remaining = matches.size() > first ? matches.size() - first : 0;
    size_t take = request.pageSize > 0 ? std::min<size_t>(request.pageSize, remaining) : remaining;
    const size_t limit = state_->sizeLimit;
    const bool capped = limit != 0 && (request.pageSize == 0 || !state_->pagedUnlimited);
    const bool exceeded = capped && first + take > limit;
    if (exceeded) take = limit > first ? limit - first : 0;
    // A limit the request sets is its answer's size.
    if (request.sizeLimit > 0 && request.pageSize == 0 && !exceeded)
      take = std::min<size_t>(take, static_cast<size_t>(request.sizeLimit));
    for (size_t i = first; i < first + take; ++i) {
      page->entries.push_back(*matches[i]);
    }
    if (exceeded)
      return DirectoryResult::failure(DirectoryStatus::kSizeLimitExceeded, "fake: size limit");
    if (request.pageSize > 0 && first + take < matches.size())
      page->cookie = std::to_string(first + take);
    return DirectoryResult::success();
  }

  DirectoryResult checkPassword(const std::string& dn, const std::string& password,
                                PasswordPolicyState* policy) override {
    const Call call(*this);
    ++state_->passwordChecks;
    if (policy != nullptr) *policy = PasswordPolicyState();
    if (state_->down) return DirectoryResult::failure(DirectoryStatus::kUnreachable, "fake: down");
    auto found = state_->passwords.find(lower(dn));
    if (found == state_->passwords.end() || found->second != password || password.empty()) {
      return DirectoryResult::failure(DirectoryStatus::kInvalidCredentials,
                                      "fake: invalid credentials");
    }
    return DirectoryResult::success();
  }

  DirectoryResult add(const std::string& dn,
                      const std::vector<DirectoryModification>& attributes) override {
    return answered("add", dn, [&] { return doAdd(dn, attributes); });
  }
  DirectoryResult modify(const std::string& dn,
                         const std::vector<DirectoryModification>& changes) override {
    return answered("modify", dn, [&] { return doModify(dn, changes); });
  }
  DirectoryResult rename(const std::string& dn, const std::string& newRdn) override {
    return answered("rename", dn, [&] { return doRename(dn, newRdn); });
  }
  DirectoryResult remove(const std::string& dn) override {
    return answered("remove", dn, [&] { return doRemove(dn); });
  }
  DirectoryResult changePassword(const std::string& dn, const std::string& password) override {
    return answered("password", dn, [&] { return doChangePassword(dn, password); });
  }

  std::string serverText() const override { return server_; }
  void pinServer(const std::string& url) override { state_->pins.push_back(url); }

 private:
  // One call on the connection: the state's mutex for its length, and an overlap counted when
  // the connection is in a call already.
  class Call {
   public:
    explicit Call(FakeConnection& connection) : connection_(connection) {
      if (connection_.busy_.exchange(true)) ++connection_.state_->overlaps;
      if (connection_.state_->callTime.count() > 0) {
        std::this_thread::sleep_for(connection_.state_->callTime);
      }
      lock_ = std::unique_lock<std::mutex>(connection_.state_->mutex);
    }
    ~Call() { connection_.busy_ = false; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    FakeConnection& connection_;
    std::unique_lock<std::mutex> lock_;
  };

  DirectoryResult doAdd(const std::string& dn,
                        const std::vector<DirectoryModification>& attributes) {
    state_->lastParts = attributes;
    if (find(dn) != nullptr) return fail(DirectoryStatus::kEntryExists, "fake: exists");
    DirectoryEntry e;
    e.dn = dn;
    for (const DirectoryModification& a : attributes) {
      const std::string key = lower(a.attribute);
      e.spellings[key] = a.attribute;
      for (const std::string& v : a.values) e.attributes[key].push_back(v);
    }
    state_->entries.push_back(e);
    return DirectoryResult::success();
  }

  DirectoryResult doModify(const std::string& dn,
                           const std::vector<DirectoryModification>& changes) {
    state_->lastParts = changes;
    DirectoryEntry* e = find(dn);
    if (e == nullptr) return fail(DirectoryStatus::kNoSuchObject, "fake: no such object");
    DirectoryEntry changed = *e;
    using Op = DirectoryModification::Operation;
    for (const DirectoryModification& c : changes) {
      const std::string key = lower(c.attribute);
      std::vector<std::string>& values = changed.attributes[key];
      changed.spellings[key] = c.attribute;
      if (c.operation == Op::kReplace) {
        values = c.values;
        continue;
      }
      if (c.operation == Op::kDelete && c.values.empty()) {
        if (values.empty()) return fail(DirectoryStatus::kNoSuchAttribute, "fake: no attribute");
        values.clear();
        continue;
      }
      for (const std::string& v : c.values) {
        auto at = std::find_if(values.begin(), values.end(),
                               [&](const std::string& x) { return lower(x) == lower(v); });
        if (c.operation == Op::kAdd) {
          if (at != values.end()) return fail(DirectoryStatus::kValueExists, "fake: value exists");
          values.push_back(v);
        } else {
          if (at == values.end()) return fail(DirectoryStatus::kNoSuchAttribute, "fake: no value");
          values.erase(at);
        }
      }
    }
    for (auto it = changed.attributes.begin(); it != changed.attributes.end();) {
      it = it->second.empty() ? changed.attributes.erase(it) : std::next(it);
    }
    *e = changed;
    return DirectoryResult::success();
  }

  // Renames DNs of the form ATTR=VALUE,PARENT with unescaped values, as the tests write them.
  DirectoryResult doRename(const std::string& dn, const std::string& newRdn) {
    DirectoryEntry* e = find(dn);
    if (e == nullptr) return fail(DirectoryStatus::kNoSuchObject, "fake: no such object");
    const size_t comma = dn.find(',');
    const std::string newDn = newRdn + (comma == std::string::npos ? "" : dn.substr(comma));
    if (find(newDn) != nullptr) return fail(DirectoryStatus::kEntryExists, "fake: exists");
    const std::string oldValue = dn.substr(dn.find('=') + 1, comma - dn.find('=') - 1);
    const std::string attribute = lower(newRdn.substr(0, newRdn.find('=')));
    std::vector<std::string>& values = e->attributes[attribute];
    values.erase(std::remove(values.begin(), values.end(), oldValue), values.end());
    values.push_back(newRdn.substr(newRdn.find('=') + 1));
    e->dn = newDn;
    return DirectoryResult::success();
  }

  DirectoryResult doRemove(const std::string& dn) {
    DirectoryEntry* e = find(dn);
    if (e == nullptr) return fail(DirectoryStatus::kNoSuchObject, "fake: no such object");
    state_->entries.erase(state_->entries.begin() + (e - state_->entries.data()));
    return DirectoryResult::success();
  }

  DirectoryResult doChangePassword(const std::string& dn, const std::string& password) {
    if (find(dn) == nullptr) return fail(DirectoryStatus::kNoSuchObject, "fake: no such object");
    state_->passwords[lower(dn)] = password;
    return DirectoryResult::success();
  }

  static DirectoryResult fail(DirectoryStatus status, const std::string& text) {
    return DirectoryResult::failure(status, text);
  }
  // A change as the server answers it: refused, made, or made (or not) with its answer lost.
  template <typename Make>
  DirectoryResult answered(const std::string& what, const std::string& dn, Make make) {
    const Call call(*this);
    const std::string change = what + " " + dn;
    state_->changes.push_back(change);
    if (state_->down) return fail(DirectoryStatus::kUnreachable, "fake: down");
    if (state_->beforeChange) {
      const DirectoryStatus refused = state_->beforeChange(*state_, change);
      if (refused != DirectoryStatus::kOk) return fail(refused, "fake: refused");
    }
    const bool readOnlyDn = std::find(state_->readOnlyDns.begin(), state_->readOnlyDns.end(),
                                      lower(dn)) != state_->readOnlyDns.end();
    if (state_->readOnly || readOnlyDn) {
      return fail(DirectoryStatus::kInsufficientAccess, "fake: read only");
    }
    if (state_->lostAnswers.empty()) return make();
    const LostAnswer lost = state_->lostAnswers.front();
    state_->lostAnswers.erase(state_->lostAnswers.begin());
    if (lost.made) (void)make();
    state_->down = lost.downAfter;
    return fail(lost.late ? DirectoryStatus::kAnswerLate : DirectoryStatus::kAnswerLost,
                "fake: the answer to the " + change + " was lost");
  }
  DirectoryEntry* find(const std::string& dn) {
    for (DirectoryEntry& e : state_->entries) {
      if (lower(e.dn) == lower(dn)) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<State> state_;
  std::string server_;
  std::atomic<bool> busy_{false};
};

}  // namespace fake_directory
