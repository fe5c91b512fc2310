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

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "directory/directory_connection.h"
#include "directory/schema_map.h"
#include "framework/security/security_principal.h"
#include "framework/security/sid.h"

class EntryView;

class AttributeSelection {
 public:
  // Null: no attributes; empty: all; otherwise the names given, in any letter case.
  explicit AttributeSelection(const QORAttributeList* attributes);

  bool all() const { return all_; }
  bool wants(std::string_view lowerName) const {
    return all_ || named_.find(lowerName) != named_.end();
  }
  // What a search must ask for besides the principal's own attributes
  // (SchemaMap::principalAttributes); with all(), the search asks for every attribute.
  std::vector<std::string> directoryAttributes() const;

 private:
  bool all_ = false;
  std::set<std::string, std::less<>> named_;
};

// The principal of an entry: `name` and the selected attributes, copied out of the entry;
// memberships are the caller's.
boost::shared_ptr<QORSecurityPrincipal> principalOf(const EntryView& entry, bool group,
                                                    const QORAuthName& name,
                                                    const std::optional<QORSID>& sid,
                                                    const AttributeSelection& selection);
boost::shared_ptr<QORSecurityPrincipal> principalOf(const DirectoryEntry& entry, bool group,
                                                    const QORAuthName& name,
                                                    const std::optional<QORSID>& sid,
                                                    const AttributeSelection& selection);
