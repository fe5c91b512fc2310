// The keys of a realm's cache store and what they are of. One entry per lookup as it was asked:
//   s:DOMAIN\NAME        sid NAME                 n:SID   name SID
//   u:ATTRS\DOMAIN\NAME  users NAME (ATTRS: the   t:SID   token SID
//   g:ATTRS\DOMAIN\NAME  groups NAME  attributes  l:NAME  an offline login
//                                               e:NAME  the entry a login binds as
// Names are kept in lower case (directories compare them ignoring letter case), DOMAIN empty
// when the request named none; ATTRS is empty for the default attributes, "*" for all, else the
// names asked for, sorted, each followed by a comma.
// A lookup's record starts with kKeptFound or kKeptNotFound, then the outcome as the wire
// form holds it (host/outcome_wire.h).
//
// Threads: plain functions.
#pragma once

#include <string>

#include "host/command_line.h"

constexpr char kKeptFound = '+';
constexpr char kKeptNotFound = '-';

std::string lowercased(std::string text);
// The key of the lookup `options` asks for; empty for a command that is no lookup.
std::string lookupKey(const Options& options);
std::string loginKey(const std::string& name);
std::string loginEntryKey(const std::string& name);

struct CacheKeyParts {
  std::string kind;     // sid, name, token, user, group, login, entry
  std::string subject;  // DOMAIN\NAME or NAME, or the SID
  std::string name;     // the name alone, or the SID
};
// false for a key of no known kind.
bool cacheKeyParts(const std::string& key, CacheKeyParts* out);
