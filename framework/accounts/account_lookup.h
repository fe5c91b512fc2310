// The operating system's account lookup by name and by SID, over NSS.
//
// A Unix user is S-1-22-1-<uid> (SID use 1), a group S-1-22-2-<gid> (SID use 2). The domain of
// a local account is the machine's short host name; "HOST\name" and "name@HOST" with the local
// host name (any letter case) mean the local account, any other domain is not found. A user and
// a group of the same name: the user wins.
//
// Buffers and lengths are the caller's. In: the buffer size (bytes for the SID, characters for
// names). Out on success: the SID's length, and for names the text length plus its terminating
// NUL. A result that does not fit (with its NUL) fails the call, and nothing is written past a
// buffer. Both answer non-zero on success and 0 on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cstdint>

#include "framework/base/export.h"

enum QORSidNameUse : int32_t {
  QORSidTypeUser = 1,
  QORSidTypeGroup = 2,
  QORSidTypeDomain = 3,
  QORSidTypeAlias = 4,
  QORSidTypeWellKnownGroup = 5,
};

// `systemName` must be null (the local system). `accountName` is "name", "HOST\name" or
// "name@HOST".
QOR_FRAMEWORK_API int LookupAccountNameAU(const char* systemName, const char* accountName,
                                          void* sid, uint32_t* sidLength, char* domain,
                                          uint32_t* domainLength, QORSidNameUse* use);

// `sid` points at SID bytes; `sidLength` is how many bytes there are (0: trust the header).
// When the name or the domain does not fit its buffer, the call fails, leaves both buffers
// alone and sets both lengths to what they need (text and NUL), so the caller can grow its
// buffers and ask again.
QOR_FRAMEWORK_API int LookupAccountSidAU(const char* systemName, const void* sid,
                                         uint32_t sidLength, char* name, uint32_t* nameLength,
                                         char* domain, uint32_t* domainLength,
                                         QORSidNameUse* use);

// The groups of the user `name` whose primary group is `gid`, that one first (getgrouplist),
// taken so that no enumeration of another thread meets it (nss_accounts.h). 0 and *out; an
// errno value when the account database fails.
QOR_FRAMEWORK_API int QORGroupListOf(const std::string& name, uint32_t gid,
                                     std::vector<uint32_t>* out);
