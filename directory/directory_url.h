// The `directory` field of a directory realm: one LDAP URL (RFC 4516) or several separated by
// spaces, tried in order.
//
//   ldap://HOST[:PORT]/[BASE-DN][????EXTENSIONS]     ldaps://... for TLS from the first byte
//
// A URL without a port takes the realm's directoryNumber, or the scheme's default (389, 636)
// when that is 0. The base DN comes from the URL, else from the server's naming context.
// Extensions: x-schema=rfc2307|rfc2307bis|ad overrides the schema the server's root DSE
// suggests; x-starttls asks for StartTLS on ldap:// (required once asked: never a silent
// downgrade). Where new principals go: x-users=DN and x-groups=DN name their containers (a DN
// under the base DN, or relative to it; commas written %2C, as in any URL), x-uid-range=MIN-MAX
// and x-gid-range=MIN-MAX the POSIX ids they may get. x-domain-sid=S-1-5-21-X-Y-Z names the
// directory's own domain, whose SIDs its entries may store (directory_sid.h), where the naming
// context does not hold it as its objectSid. An unknown extension marked critical ("!") is
// refused, as RFC 4516 requires.
// Attributes, scope and filter parts name a search, not a directory, and are refused.
//
// Parsed with libldap's URL parser (in ldap_url.cpp, one of the ldap_*.cpp files that with the
// socket layer of socket_deadline.cpp are all of the back end that includes <ldap.h>). Pure;
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/schema_map.h"
#include "framework/security/sid.h"

struct DirectoryServerUrl {
  bool tls = false;       // ldaps://
  bool startTls = false;  // ldap:// with x-starttls
  std::string host;       // as given; an IPv6 address without brackets
  int port = 0;           // always set: given, directoryNumber, or the scheme's default
  // The URL that the connection opens: scheme, host and port only.
  std::string url() const;
};

// POSIX ids a realm hands out, both ends included.
struct PosixIdRange {
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const PosixIdRange& o) const { return first == o.first && last == o.last; }
};

// Where the back end puts new principals; empty or absent: the profile's defaults.
struct DirectoryPlacement {
  std::string usersContainer;  // x-users: a DN, absolute or relative to the base DN
  std::string groupsContainer;  // x-groups
  std::optional<PosixIdRange> uidRange;  // x-uid-range
  std::optional<PosixIdRange> gidRange;  // x-gid-range
  bool operator==(const DirectoryPlacement& o) const {
    return usersContainer == o.usersContainer && groupsContainer == o.groupsContainer &&
           uidRange == o.uidRange && gidRange == o.gidRange;
  }
};

struct DirectoryLocation {
  std::vector<DirectoryServerUrl> servers;  // at least one
  std::string baseDn;                       // empty: the server's naming context
  std::optional<SchemaProfile> schema;      // from x-schema
  DirectoryPlacement placement;             // from x-users, x-groups, x-uid-range, x-gid-range
  std::optional<QORSID> domainSid;          // from x-domain-sid
};

// Parses the realm's directory text. 0 and *out; -1 and *error (saying what is wrong with
// which URL) otherwise. Every URL of the list must name the same base DN, schema and domain,
// since they are servers of one directory.
int parseDirectoryLocation(const std::string& text, int directoryNumber, DirectoryLocation* out,
                           std::string* error);
