// Users and groups as directory-like records: a name, memberships and named attributes.
//
// Threads: plain values; one writer at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/security/auth_name.h"
#include "framework/base/export.h"

class QORMessageIterator;

// A named attribute whose value is a list of strings (bytes allowed), set as a whole.
class QOR_FRAMEWORK_API QORNamedOpStrListProperty {
 public:
  explicit QORNamedOpStrListProperty(std::string name) : name_(std::move(name)) {}

  const std::string& getName() const { return name_; }
  const std::vector<std::string>& get() const { return value_; }
  void set(std::vector<std::string> value) { value_ = std::move(value); }

 private:
  std::string name_;
  std::vector<std::string> value_;
};

// Orders attributes by name (exact comparison).
struct QOR_FRAMEWORK_API QORLessNamedOpStrListPropertyPtr {
  bool operator()(const boost::shared_ptr<QORNamedOpStrListProperty>& a,
                  const boost::shared_ptr<QORNamedOpStrListProperty>& b) const;
};

using QORAttributeSet =
    std::set<boost::shared_ptr<QORNamedOpStrListProperty>, QORLessNamedOpStrListPropertyPtr>;
using QORAuthNameSet = std::set<QORAuthName>;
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
