// Turning directory entries into the engine's principals: the name, and the attributes the
// caller selected by name.
//
// The engine's attributes come first: objectSid (the principal's SID, as SID bytes, shown as
// SID text), name (the principal's name), objectClass ("user" or "group", as the system realm
// says), and cn, description and displayName as the entry holds them. Every other attribute of
// the entry is selectable by its own name, or with all of them; attributes that hold passwords
// are never shown, and the member attributes stand in the principal's membership sets instead.
// Pure; safe for concurrent use.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "directory/directory_connection.h"
#include "directory/schema_map.h"
#include "framework/security/security_principal.h"
#include "framework/security/sid.h"

class AttributeSelection {
 public:
  // Null: no attributes; empty: all; otherwise the names given, in any letter case.
  explicit AttributeSelection(const QORAttributeList* attributes);

  bool all() const { return all_; }
  bool wants(const std::string& lowerName) const { return all_ || named_.count(lowerName) != 0; }
  // What a search must ask for besides the principal's own attributes
  // (SchemaMap::principalAttributes); with all(), the search asks for every attribute.
  std::vector<std::string> directoryAttributes() const;

 private:
  bool all_ = false;
  std::set<std::string> named_;
};

// The principal of an entry: `name` and the selected attributes; memberships are the caller's.
// The values are taken from `entry` (move it in when it is not needed after).
boost::shared_ptr<QORSecurityPrincipal> principalOf(DirectoryEntry entry, bool group,
                                                    const QORAuthName& name,
                                                    const std::optional<QORSID>& sid,
                                                    const AttributeSelection& selection);
