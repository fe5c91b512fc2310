// The PAM check that the authentication floors share: start the service for the user, answer
// every hidden prompt with the password, authenticate, check the account. Nothing else, so a
// floor measures PAM and not its own code.
//
// Threads: single-threaded programs.
#pragma once

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace floor_pam {

inline int converse(int count, const pam_message** messages, pam_response** replies,
                    void* data) {
  auto* answers =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      answers[i].resp = strdup(static_cast<const char*>(data));
  }
  *replies = answers;
  return PAM_SUCCESS;
}

// PAM's result for the user and password.
inline int check(const char* service, const char* user, std::string& password) {
  const pam_conv conversation = {converse, &password[0]};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service, user, &conversation, &handle);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_SILENT);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT);
  if (handle != nullptr) pam_end(handle, rc);
  return rc;
}

}  // namespace floor_pam
