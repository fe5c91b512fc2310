// DirectoryFacts: what a directory says of itself in its root DSE and its naming context's
// entry: where to search, which schema to read it with, its domain, what it offers.
//
// The base DN and the x-schema and x-domain-sid extensions of the URL take precedence over what
// the server says. The directory registry reads them once per directory and keeps them, and
// reads them again from a server that has not answered them yet (after failover to it), in
// case it answers otherwise (directory_pool.h). Plain values; immutable once shared.
#pragma once

#include <optional>
#include <string>

#include "directory/directory_connection.h"
#include "directory/directory_url.h"
#include "directory/schema_map.h"
#include "framework/security/sid.h"

struct DirectoryFacts {
  std::string baseDn;
  SchemaProfile profile = SchemaProfile::kRfc2307AndBis;
  // The account domain whose SIDs the directory's entries may store: x-domain-sid, else the
  // objectSid of the naming context's entry where that is a domain's SID (S-1-5-21-X-Y-Z), as
  // Active Directory keeps it; nothing when neither names one.
  std::optional<QORSID> domainSid;
  // Whether the root DSE lists the Password Modify extended operation (RFC 3062).
  bool passwordModify = false;
  std::string subschemaDn;

  bool operator==(const DirectoryFacts& o) const {
    return baseDn == o.baseDn && profile == o.profile && domainSid == o.domainSid &&
           passwordModify == o.passwordModify && subschemaDn == o.subschemaDn;
  }
  bool operator!=(const DirectoryFacts& o) const { return !(*this == o); }
};

// Reads the root DSE, then the naming context's objectSid (unless the URL names the domain),
// over `connection`. kOk and *out when the naming context, schema and domain are known.
[[nodiscard]] DirectoryResult readDirectoryFacts(DirectoryConnection& connection,
                                                 const DirectoryLocation& location,
                                                 DirectoryFacts* out);
