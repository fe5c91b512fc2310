#include "directory/change_read_back.h"

#include <algorithm>
#include <map>

#include "directory/distinguished_name.h"
#include "directory/schema_map.h"
#include "directory/search_filter.h"
#include "framework/base/string_util.h"

namespace {

using Op = DirectoryModification::Operation;

// How an entry stands against a filter: kNoMatch is a filter that did not select it, which is
// also what a value the server cannot compare gives.
enum class EntryState { kAbsent, kMatches, kDiffers, kNoMatch, kUnknown };

// What one attribute holds once the changes are made.
struct Expected {
  std::string attribute;  // as the change spells it
  bool exact = false;     // `present` is the whole set (after a replace, or a delete of all)
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

void drop(std::vector<std::string>* values, const std::string& value) {
  values->erase(std::remove(values->begin(), values->end(), value), values->end());
}

void keep(std::vector<std::string>* values, const std::string& value) {
  if (std::find(values->begin(), values->end(), value) == values->end()) values->push_back(value);
}

void apply(const DirectoryModification& change, Expected* expected) {
  if (change.operation == Op::kReplace ||
      (change.operation == Op::kDelete && change.values.empty())) {
    expected->exact = true;
    expected->present.clear();
    expected->absent.clear();
    for (const std::string& v : change.values) keep(&expected->present, v);
    return;
  }
  for (const std::string& v : change.values) {
    if (change.operation == Op::kAdd) {
      drop(&expected->absent, v);
      keep(&expected->present, v);
    } else {
      drop(&expected->present, v);
      if (!expected->exact) keep(&expected->absent, v);
    }
  }
}

// The conditions that hold exactly when the entry stands as `expected` says (the number of
// values of an exact set aside, which the filter cannot count).
void conditionsOf(const Expected& expected, std::vector<std::string>* out) {
  for (const std::string& v : expected.present) {
    out->push_back(equalityFilter(expected.attribute, v));
  }
  for (const std::string& v : expected.absent) {
    out->push_back("(!" + equalityFilter(expected.attribute, v) + ")");
  }
  if (expected.exact && expected.present.empty()) {
    out->push_back("(!(" + expected.attribute + "=*))");
  }
}

std::string filterOf(const std::vector<std::string>& conditions) {
  return conditions.empty() ? std::string("(objectClass=*)") : allOf(conditions);
}

// One base search of the entry. kMatches when it holds `filter` and, for every attribute of
// `counted`, exactly that many values; kDiffers when only the numbers differ.
EntryState searchEntry(DirectoryConnection& connection, const std::string& dn,
                       const std::string& filter, const std::map<std::string, size_t>& counted,
                       std::string* why) {
  SearchRequest request;
  request.base = dn;
  request.scope = SearchScope::kBase;
  request.filter = filter;
  for (const auto& c : counted) request.attributes.push_back(c.first);
  SearchPage page;
  const DirectoryResult r = connection.search(request, &page);
  if (r.status == DirectoryStatus::kNoSuchObject) return EntryState::kAbsent;
  if (!r.ok()) {
    *why = r.text;
    return EntryState::kUnknown;
  }
  if (page.entries.empty()) return EntryState::kNoMatch;
  for (const auto& c : counted) {
    if (page.entries.front().values(toLower(c.first)).size() != c.second)
      return EntryState::kDiffers;
  }
  return EntryState::kMatches;
}

// How the entry stands against the conditions: the filter, then, when it did not select the
// entry, its negation, since a value the server cannot compare makes both come out false.
EntryState stateOf(DirectoryConnection& connection, const std::string& dn,
                   const std::vector<std::string>& conditions,
                   const std::map<std::string, size_t>& counted, std::string* why) {
  const std::string filter = filterOf(conditions);
  const EntryState state = searchEntry(connection, dn, filter, counted, why);
  if (state != EntryState::kNoMatch) return state;
  switch (searchEntry(connection, dn, "(!" + filter + ")", {}, why)) {
    case EntryState::kMatches:
      return EntryState::kDiffers;
    case EntryState::kAbsent:  // removed in between
      return EntryState::kAbsent;
    case EntryState::kNoMatch:
    case EntryState::kDiffers:
      *why = "the directory cannot compare some of the values sent";
      return EntryState::kUnknown;
    case EntryState::kUnknown:
      break;
  }
  return EntryState::kUnknown;
}

ReadBack seen(ChangeSeen outcome, std::string why = std::string()) {
  return ReadBack{outcome, std::move(why)};
}

bool namesAttributesOnly(const std::vector<DirectoryModification>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](const DirectoryModification& p) { return isAttributeName(p.attribute); });
}

// What the values of an add or a modify found on the entry say: all there is made; an entry
// that is gone, or holds other values, is not (the server will answer a second try for itself).
ReadBack valuesSeen(EntryState state, const std::string& why) {
  switch (state) {
    case EntryState::kMatches:
      return seen(ChangeSeen::kMade);
    case EntryState::kAbsent:
    case EntryState::kDiffers:
    case EntryState::kNoMatch:
      return seen(ChangeSeen::kNotMade);
    case EntryState::kUnknown:
      break;
  }
  return seen(ChangeSeen::kUndecided, why);
}

}  // namespace

ReadBack readBackAdd(DirectoryConnection& connection, const std::string& dn,
                     const std::vector<DirectoryModification>& attributes) {
  if (!namesAttributesOnly(attributes)) return seen(ChangeSeen::kUndecided, "odd attribute names");
  std::vector<std::string> conditions;
  for (const DirectoryModification& a : attributes) {
    if (isSecretAttribute(toLower(a.attribute))) continue;
    for (const std::string& v : a.values) conditions.push_back(equalityFilter(a.attribute, v));
  }
  std::string why;
  const EntryState state = stateOf(connection, dn, conditions, {}, &why);
  return valuesSeen(state, why);
}

ReadBack readBackModify(DirectoryConnection& connection, const std::string& dn,
                        const std::vector<DirectoryModification>& changes) {
  if (!namesAttributesOnly(changes)) return seen(ChangeSeen::kUndecided, "odd attribute names");
  std::map<std::string, Expected> expected;  // by lower-case name
  for (const DirectoryModification& c : changes) {
    if (isSecretAttribute(toLower(c.attribute))) {
      return seen(ChangeSeen::kUndecided,
                  "a password cannot be read back (the server keeps a hash)");
    }
    Expected& e = expected[toLower(c.attribute)];
    e.attribute = c.attribute;
    apply(c, &e);
  }
  std::vector<std::string> conditions;
  std::map<std::string, size_t> counted;
  for (const auto& e : expected) {
    conditionsOf(e.second, &conditions);
    if (e.second.exact && !e.second.present.empty())
      counted[e.second.attribute] = e.second.present.size();
  }
  std::string why;
  const EntryState state = stateOf(connection, dn, conditions, counted, &why);
  return valuesSeen(state, why);
}

ReadBack readBackRename(DirectoryConnection& connection, const std::string& dn,
                        const std::string& newRdn) {
  const size_t comma = parentSeparator(dn);
  const std::string newDn =
      newRdn + (comma == std::string::npos ? std::string() : dn.substr(comma));
  std::string why;
  const EntryState old = searchEntry(connection, dn, "(objectClass=*)", {}, &why);
  const EntryState now = old == EntryState::kUnknown
                             ? EntryState::kUnknown
                             : searchEntry(connection, newDn, "(objectClass=*)", {}, &why);
  if (old == EntryState::kAbsent && now == EntryState::kMatches) return seen(ChangeSeen::kMade);
  if (old == EntryState::kMatches && now == EntryState::kAbsent) return seen(ChangeSeen::kNotMade);
  if (why.empty()) why = "the entry is at neither DN, or at both";
  return seen(ChangeSeen::kUndecided, why);
}

ReadBack readBackRemove(DirectoryConnection& connection, const std::string& dn) {
  std::string why;
  switch (searchEntry(connection, dn, "(objectClass=*)", {}, &why)) {
    case EntryState::kAbsent:
      return seen(ChangeSeen::kMade);
    case EntryState::kMatches:
    case EntryState::kDiffers:
    case EntryState::kNoMatch:
      return seen(ChangeSeen::kNotMade);
    case EntryState::kUnknown:
      break;
  }
  return seen(ChangeSeen::kUndecided, why);
}
