// Reading the operating system's users and groups through NSS, copied into plain values.
//
// Every call grows its buffer until the entry fits, so long member lists or GECOS fields are
// read whole. Enumerations hold a process-wide lock because setpwent/getpwent_r share one
// cursor per process. Internal to the framework: the public faces are account_lookup.h and
// user_manager.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor_nss {

struct User {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string gecos;
};

struct Group {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;
};

enum class Result { Found, NotFound, Failed };

// Single lookups. On Failed, *error holds the errno-style reason.
Result userByName(const std::string& name, User* out, int* error);
Result userById(uint32_t uid, User* out, int* error);
Result groupByName(const std::string& name, Group* out, int* error);
Result groupById(uint32_t gid, Group* out, int* error);

// Whole databases, in the order NSS gives them. 0, or an errno-style reason on failure.
int allUsers(std::vector<User>* out);
int allGroups(std::vector<Group>* out);

// The groups `name` belongs to, its primary group `gid` included (getgrouplist). 0, or an
// errno-style reason.
int groupIdsOf(const std::string& name, uint32_t gid, std::vector<uint32_t>* out);

// The text of an errno-style reason, for error messages.
std::string reasonText(int error);

}  // namespace qor_nss
