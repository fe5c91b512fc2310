// EntryView: one entry of a listing as the connection read it, without copies: each attribute's
// name (as the server spelled it) and its values are views into the server's message (or into
// the DirectoryEntry the view was made of); only the DN is copied, into the view's own text.
// A listing reads thousands of entries to turn each into a principal at once, and a map of
// attributes per entry in between cost more than reading them.
//
// A view is good while its visit runs: whoever keeps something copies it. Names are looked up
// without regard to ASCII case (LDAP compares them so); an attribute the server sent twice
// reads as one, with the values of both, as DirectoryEntry holds it.
//
// Not safe for concurrent use. A connection fills one view from entry to entry, so that its
// lists keep their room.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory_connection.h"

class EntryView {
 public:
  struct Attribute {
    std::string_view name;  // as the server spelled it
    size_t firstValue = 0;
    size_t valueCount = 0;
  };
  // The values of one attribute, in the server's order.
  class Values {
   public:
    Values() = default;
    Values(const std::string_view* first, size_t count) : first_(first), count_(count) {}
    const std::string_view* begin() const { return first_; }
    const std::string_view* end() const { return first_ + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view front() const { return *first_; }

   private:
    const std::string_view* first_ = nullptr;
    size_t count_ = 0;
  };

  const std::string& dn() const { return dn_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  Values values(const Attribute& attribute) const {
    return Values(values_.data() + attribute.firstValue, attribute.valueCount);
  }
  // The values of an attribute (name in lower case), none when the entry has none.
  Values values(std::string_view lowerName) const;
  // The first value, or the empty text.
  std::string_view first(std::string_view lowerName) const;
  bool has(std::string_view lowerName) const { return !values(lowerName).empty(); }

  // Filling, by a connection: a new entry, then each attribute followed by its values; then
  // finish(). The texts must outlive the visit.
  void start(std::string_view dn);
  void addAttribute(std::string_view name);
  void addValue(std::string_view value);
  void finish();

  // A view of `entry`, which must outlive it.
  void assign(const DirectoryEntry& entry);
  // The entry as the rest of the back end reads it (a copy).
  DirectoryEntry toEntry() const;

 private:
  void mergeRepeatedNames();

  std::string dn_;
  std::vector<Attribute> attributes_;
  std::vector<std::string_view> values_;
  bool repeatedName_ = false;
};

// Whether `text` is `lowerText` but for the case of ASCII letters.
bool matchesLowerCase(std::string_view text, std::string_view lowerText);
