// The second floor of the whole-process authentication benchmark: the PAM check of bare_pam
// plus the account work that a token of the user needs and no more: the user's record
// (getpwnam: its uid gives the user's SID) and its groups (getgrouplist: their gids give the
// group SIDs). With an account database of many entries these lookups cost what PAM alone does
// not, so the ratio to this floor says what qorauth adds beyond the work itself.
//
//   qor_pam_token SERVICE USER < password
//
// Exit status 0 when PAM accepts the password and the user's groups are found. Threads:
// single-threaded program.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/floor/pam_check.h"

namespace {

// The number of groups of `user`, or -1 when the user is unknown.
int groupCount(const char* user) {
  const passwd* pw = getpwnam(user);
  if (pw == nullptr) return -1;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(user, pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE USER < password\n", argv[0]);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  if (floor_pam::check(argv[1], argv[2], password) != PAM_SUCCESS) return 1;
  return groupCount(argv[2]) < 0 ? 1 : 0;
}
