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
#include <security/pam_appl.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int converse(int count, const pam_message** messages, pam_response** replies, void* data) {
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      answers[i].resp = strdup(static_cast<const char*>(data));
  }
  *replies = answers;
  return PAM_SUCCESS;
}

int pamCheck(const char* service, const char* user, std::string& password) {
  const pam_conv conversation = {converse, &password[0]};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service, user, &conversation, &handle);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_SILENT);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT);
  if (handle != nullptr) pam_end(handle, rc);
  return rc;
}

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
  if (pamCheck(argv[1], argv[2], password) != PAM_SUCCESS) return 1;
  return groupCount(argv[2]) < 0 ? 1 : 0;
}
