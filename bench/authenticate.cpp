// Password checks through the request object beside a bare PAM conversation with the same
// module (pam_matrix) and account.
#include <security/pam_appl.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "bench/bench_env.h"
#include "framework/security/token.h"
#include "front/authm_local.h"

namespace {

// Times a password login for one account in two ways: through a request object built once before
// the loop, and through a PAM transaction opened and closed in each iteration. Both sides send
// kPassword, which must match the fixture passdb or the case ends as "refused".
const char kUser[] = "jdoe";
const char kPassword[] = "jdoe-secret";

int answerPassword(int count, const pam_message** messages, pam_response** responses, void*) {
  // The receiver releases the array and each resp with free(), hence calloc and strdup. Zeroing
  // leaves resp null for messages other than hidden prompts.
  auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) replies[i].resp = strdup(kPassword);
  }
  *responses = replies;
  return PAM_SUCCESS;
}

void authenticate_engine(benchmark::State& state) {
  QORAuthMLocal request{QORAccessProviderPtr()};
  QORAuthName name(kUser, "");
  name.realmId = QORRealm::systemRealmID;
  for (auto _ : state) {
    // Built inside the loop, so the token's construction and destruction count in the measured
    // time.
    QORToken token;
    if (request.authenticate(&token, name, kPassword) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(token);
  }
}

void authenticate_raw(benchmark::State& state) {
  const pam_conv conversation{answerPassword, nullptr};
  for (auto _ : state) {
    pam_handle_t* handle = nullptr;
    // The service name must equal the file name runUnderWrappers writes.
    int rc = pam_start("qor-agent", kUser, &conversation, &handle);
    // rc keeps the first failure, which skips the later checks.
    if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, 0);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, 0);
    pam_end(handle, rc);
    if (rc != PAM_SUCCESS) state.SkipWithError("refused");
  }
}

}  // namespace

BENCHMARK(authenticate_engine)->Name("authenticate/engine");
BENCHMARK(authenticate_raw)->Name("authenticate/raw");

int main(int argc, char** argv) {
  return bench::runOnFixtureAccounts(argc, argv);
}
