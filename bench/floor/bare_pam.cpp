// The floor of the whole-process authentication benchmark: one PAM check of a user with the
// password read from standard input, and nothing else.
//
//   qor_bare_pam SERVICE USER < password
//
// Exit status 0 when PAM accepts the password. Threads: single-threaded program.
#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE USER < password\n", argv[0]);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  const pam_conv conversation = {converse, &password[0]};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(argv[1], argv[2], &conversation, &handle);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_SILENT);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT);
  if (handle != nullptr) pam_end(handle, rc);
  return rc == PAM_SUCCESS ? 0 : 1;
}
