// What makes two realms one directory to its servers, as one text: the key of the directory
// registry (directory_registry.h).
//
// Realms whose URL lists parse alike (servers, base DN, extensions), that bind as the same DN
// with the same stored password and whose connections are made with the same settings share
// their connections and what the root DSE said. The password enters only as the keyed digest
// the back end makes of the credentials, so the key holds nothing that would give it away; a
// changed password, URL list or setting makes another key. Pure; safe for concurrent use.
#pragma once

#include <string>

#include "directory/directory_url.h"
#include "directory/ldap_connection.h"

std::string directoryKey(const DirectoryLocation& location, const std::string& credentialsDigest,
                         const LdapConnectionOptions& settings, int pageSize);
