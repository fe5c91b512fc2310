/*
 * Holds one directory entry as a list of attributes over a single shared list of values. start()
 * empties the view, addAttribute() opens an attribute, addValue() adds to the one opened last, and
 * finish() joins attributes whose names differ only in ASCII case. An attribute owns a range of
 * the value list, so its values must follow it before the next attribute is opened. assign() runs
 * these steps from a DirectoryEntry; toEntry() copies the texts back out under lower-case keys.
 */
#include "directory/entry_view.h"

#include <utility>

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isLowerCase(std::string_view name) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

// Only `text` is folded, so `lowerText` must be lower case already: "CN" matches "cn", but "cn"
// does not match "CN".
bool matchesLowerCase(std::string_view text, std::string_view lowerText) {
  if (text.size() != lowerText.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lowerText[i]) return false;
  }
  return true;
}

// The first attribute that matches answers, so a repeated name gives all its values only after
// finish() has merged it.
EntryView::Values EntryView::values(std::string_view lowerName) const {
  for (const Attribute& a : attributes_) {
    if (matchesLowerCase(a.name, lowerName)) return values(a);
  }
  return Values();
}

std::string_view EntryView::first(std::string_view lowerName) const {
  const Values all = values(lowerName);
  return all.empty() ? std::string_view() : all.front();
}

void EntryView::start(std::string_view dn) {
  dn_.assign(dn.data(), dn.size());
  attributes_.clear();
  values_.clear();
  repeatedName_ = false;
}

// A server sends each attribute once; one that does not is still read whole. Names of the
// same length are few in an entry, so the check costs little.
void EntryView::addAttribute(std::string_view name) {
  for (const Attribute& a : attributes_) {
    if (!repeatedName_ && sameNameNoCase(a.name, name)) repeatedName_ = true;
  }
  attributes_.push_back(Attribute{name, values_.size(), 0});
}

void EntryView::addValue(std::string_view value) {
  // A value that comes before any attribute has no owner and is dropped; back() on the empty list
  // below would be undefined.
  if (attributes_.empty()) return;
  values_.push_back(value);
  ++attributes_.back().valueCount;
}

void EntryView::finish() {
  if (repeatedName_) mergeRepeatedNames();
}

// Each name once, where it came first, with the values of every time it came, in their order;
// its spelling the first that is not all lower case, as DirectoryEntry keeps it.
void EntryView::mergeRepeatedNames() {
  std::vector<Attribute> merged;
  std::vector<std::string_view> all;
  std::vector<bool> taken(attributes_.size(), false);
  for (size_t i = 0; i < attributes_.size(); ++i) {
    if (taken[i]) continue;
    Attribute one{attributes_[i].name, all.size(), 0};
    // Starting at i takes the attribute itself on the first pass. With mail (a), cn (b), MAIL (c),
    // the values become a, c, b: MAIL has the range from 0 with count 2, cn the range from 2 with
    // count 1.
    for (size_t j = i; j < attributes_.size(); ++j) {
      if (taken[j] || !sameNameNoCase(attributes_[i].name, attributes_[j].name)) continue;
      taken[j] = true;
      if (isLowerCase(one.name)) one.name = attributes_[j].name;
      // The old ranges are read from values_ here, so both member lists are replaced only after
      // the loops.
      const Values more = values(attributes_[j]);
      all.insert(all.end(), more.begin(), more.end());
    }
    one.valueCount = all.size() - one.firstValue;
    merged.push_back(one);
  }
  attributes_ = std::move(merged);
  values_ = std::move(all);
  repeatedName_ = false;
}

void EntryView::assign(const DirectoryEntry& entry) {
  start(entry.dn);
  for (const auto& attribute : entry.attributes) {
    auto spelled = entry.spellings.find(attribute.first);
    addAttribute(spelled != entry.spellings.end() ? std::string_view(spelled->second)
                                                  : std::string_view(attribute.first));
    for (const std::string& value : attribute.second) addValue(value);
  }
  finish();
}

DirectoryEntry EntryView::toEntry() const {
  DirectoryEntry entry;
  entry.dn = dn_;
  std::string key;
  for (const Attribute& a : attributes_) {
    key.assign(a.name.data(), a.name.size());
    for (char& c : key) c = lowerAscii(c);
    if (key != a.name) entry.spellings.emplace(key, std::string(a.name));
    std::vector<std::string>& list = entry.attributes[key];
    list.reserve(list.size() + a.valueCount);
    for (std::string_view v : values(a)) list.emplace_back(v);
  }
  return entry;
}
