// Users and groups as directory-like records: a name, memberships and named attributes.
//
// Threads: plain values; one writer at a time.
#pragma once

#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/security/auth_name.h"
#include "framework/base/export.h"

class QORMessageIterator;

// A named attribute whose value is a list of strings (bytes allowed), set as a whole. In the
// record of an edit, its operation says what becomes of the attribute: its values replace the
// old ones (none: the attribute goes), are added to them, or are deleted from them (none: the
// whole attribute goes). A new principal takes the values whatever the operation.
class QOR_FRAMEWORK_API QORNamedOpStrListProperty {
 public:
  enum Op { kReplace = 0, kAdd = 1, kDelete = 2 };

  explicit QORNamedOpStrListProperty(std::string name, Op op = kReplace)
      : name_(std::move(name)), op_(op) {}

  // Most attributes hold one value: it is kept inside the attribute, not in a block of its own.
  using Values = boost::container::small_vector<std::string, 1>;

  const std::string& getName() const { return name_; }
  const Values& get() const { return value_; }
  void set(std::vector<std::string> value) {
    value_.assign(std::make_move_iterator(value.begin()), std::make_move_iterator(value.end()));
  }
  // The values of [first, last), each made a string (e.g. of views into a server's answer).
  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    value_.clear();
    value_.reserve(static_cast<size_t>(std::distance(first, last)));
    for (; first != last; ++first) value_.emplace_back(*first);
  }
  // The attribute holds `value` alone.
  void setOne(std::string value) {
    value_.clear();
    value_.push_back(std::move(value));
  }
  Op getOp() const { return op_; }
  void setOp(Op op) { op_ = op; }

 private:
  std::string name_;
  Op op_;
  Values value_;
};

// Orders attributes by name (exact comparison).
struct QOR_FRAMEWORK_API QORLessNamedOpStrListPropertyPtr {
  bool operator()(const boost::shared_ptr<QORNamedOpStrListProperty>& a,
                  const boost::shared_ptr<QORNamedOpStrListProperty>& b) const;
};

// Name and attribute sets are ordered sets with the comparators above, kept flat: a sorted
// vector is one block where a tree is a node per element, and these sets are mostly small
// and filled in order. (Principal sets stay trees: a listing inserts thousands in NSS order.)
using QORAttributeSet =
    boost::container::flat_set<boost::shared_ptr<QORNamedOpStrListProperty>,
                               QORLessNamedOpStrListPropertyPtr>;
using QORAuthNameSet = boost::container::flat_set<QORAuthName>;
using QORAttributeList = std::vector<std::string>;

class QOR_FRAMEWORK_API QORSecurityPrincipal {
 public:
  QORAuthName name;
  QORAuthNameSet memberOf;
  QORAuthNameSet memberGroups;
  QORAuthNameSet memberUsers;
  QORAttributeSet attributes;

  // Writes the principal as a new child `tag`: 1060 name, 1061/1062/1063 holding one 1064 name
  // each, 1065 holding one 1066 per attribute (type name: the attribute's name) with one 1067
  // bytes value per string.
  struct QOR_FRAMEWORK_API Writer {
    static int write(QORMessageIterator& it, uint32_t tag, const QORSecurityPrincipal& value);
  };
};

// Orders principal sets by name (QORAuthName's less-than).
struct QOR_FRAMEWORK_API QORLessSecurityPrincipalPtr {
  bool operator()(const boost::shared_ptr<QORSecurityPrincipal>& a,
                  const boost::shared_ptr<QORSecurityPrincipal>& b) const;
};

using QORPrincipalSet = std::set<boost::shared_ptr<QORSecurityPrincipal>, QORLessSecurityPrincipalPtr>;
