// Everything that speaks to libldap: the connection, LDAP URLs and DN parsing. Beside it only
// socket_deadline.cpp, the I/O layer that it puts on its sockets, includes <ldap.h>.
#include "directory/ldap_connection.h"

#include <arpa/inet.h>
#include <ldap.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "directory/directory_sid.h"
#include "directory/distinguished_name.h"
#include "directory/idle_socket.h"
#include "directory/paged_search.h"
#include "directory/schema_map.h"
#include "framework/base/log.h"
#include "framework/base/string_util.h"

namespace {

// libldap writes to its sockets with write(2), so a server that closed the connection would kill
// the process with SIGPIPE. While libldap runs, the calling thread blocks the signal; one that
// this call raised is taken off the pending set before the old mask is back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pendingBefore_ = isPending();
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &previous_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!pendingBefore_ && isPending()) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now = {0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool isPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t previous_;
  bool pendingBefore_ = false;
  bool blocked_ = false;
};

timeval timevalOf(int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The server's or the library's further words about the last failure, if any.
std::string diagnostic(LDAP* handle) {
  char* text = nullptr;
  if (handle == nullptr || ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) != 0 ||
      text == nullptr) {
    return std::string();
  }
  std::string result(text);
  ldap_memfree(text);
  return result;
}

std::string describe(int rc, LDAP* handle) {
  std::string text = ldap_err2string(rc);
  const std::string more = diagnostic(handle);
  if (!more.empty() && more != text) text += " (" + more + ")";
  return text;
}

DirectoryStatus statusOf(int rc) {
  switch (rc) {
    case LDAP_SUCCESS:
      return DirectoryStatus::kOk;
    case LDAP_NO_SUCH_OBJECT:
      return DirectoryStatus::kNoSuchObject;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      return DirectoryStatus::kUnreachable;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
      return DirectoryStatus::kTimedOut;
    case LDAP_SIZELIMIT_EXCEEDED:
    case LDAP_ADMINLIMIT_EXCEEDED:
      return DirectoryStatus::kSizeLimitExceeded;
    case LDAP_ALREADY_EXISTS:
      return DirectoryStatus::kEntryExists;
    case LDAP_NO_SUCH_ATTRIBUTE:
      return DirectoryStatus::kNoSuchAttribute;
    case LDAP_TYPE_OR_VALUE_EXISTS:
      return DirectoryStatus::kValueExists;
    case LDAP_CONSTRAINT_VIOLATION:
      return DirectoryStatus::kConstraintViolation;
    case LDAP_OBJECT_CLASS_VIOLATION:
    case LDAP_UNDEFINED_TYPE:
    case LDAP_INAPPROPRIATE_MATCHING:
    case LDAP_INVALID_SYNTAX:
    case LDAP_NAMING_VIOLATION:
    case LDAP_NOT_ALLOWED_ON_NONLEAF:
    case LDAP_NOT_ALLOWED_ON_RDN:
    case LDAP_NO_OBJECT_CLASS_MODS:
    case LDAP_INVALID_DN_SYNTAX:
      return DirectoryStatus::kSchemaViolation;
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_STRONG_AUTH_REQUIRED:
      return DirectoryStatus::kInsufficientAccess;
    default:
      return DirectoryStatus::kFailed;
  }
}

bool isLoopback(const std::string& host) {
  if (toLower(host) == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// A password (a bind's or a change's) goes to another machine only over TLS; success otherwise.
DirectoryResult refuseClearSecret(bool secret, const DirectoryServerUrl& server) {
  if (!secret || server.tls || server.startTls || isLoopback(server.host)) {
    return DirectoryResult::success();
  }
  return DirectoryResult::failure(
      DirectoryStatus::kFailed,
      server.url() +
          ": a password is not sent over an unencrypted connection to another machine; use "
          "ldaps:// or the x-starttls extension");
}

int setTimeout(LDAP* handle, int option, int ms) {
  const timeval tv = timevalOf(ms);
  return ldap_set_option(handle, option, &tv);
}

// Copies a string option of the library's defaults (ldap.conf, LDAPTLS_*) onto the handle: a
// context made for the handle reads the handle's options only.
int inheritOption(LDAP* handle, int option) {
  char* value = nullptr;
  if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || value == nullptr) {
    return LDAP_OPT_SUCCESS;
  }
  const int rc = ldap_set_option(handle, option, value);
  ldap_memfree(value);
  return rc;
}

// The CA certificates file a handle trusts: the agent's setting, else the library's.
std::string trustedCaFile(const std::string& caFile) {
  if (!caFile.empty()) return caFile;
  char* value = nullptr;
  if (ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &value) != LDAP_OPT_SUCCESS ||
      value == nullptr) {
    return "the client library's default";
  }
  std::string file(value);
  ldap_memfree(value);
  return file;
}

// TLS of this handle: a context of its own, made from the library's CA configuration (or the
// agent's CA file) with certificate checks forced on, whatever ldap.conf says.
int setUpTls(LDAP* handle, const std::string& caFile) {
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  int isServer = 0;
  if (ldap_set_option(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS) return -1;
  if (ldap_set_option(handle, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum) != LDAP_OPT_SUCCESS) return -1;
  if (caFile.empty()) {
    if (inheritOption(handle, LDAP_OPT_X_TLS_CACERTFILE) != LDAP_OPT_SUCCESS ||
        inheritOption(handle, LDAP_OPT_X_TLS_CACERTDIR) != LDAP_OPT_SUCCESS) {
      return -1;
    }
  } else if (ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, caFile.c_str()) !=
             LDAP_OPT_SUCCESS) {
    return -1;
  }
  return ldap_set_option(handle, LDAP_OPT_X_TLS_NEWCTX, &isServer);
}

// Bytes a service connection reads from its socket at a time.
constexpr ber_len_t kReadAheadBytes = 64 * 1024;

// Lets the service connection read its socket in large blocks: libldap alone reads every
// message with two reads of its own (header, then body), one pair per entry of a listing. The
// layer sits right above the socket, below TLS where there is any. Without it (should the
// library refuse it) the connection works as before.
void readAhead(LDAP* handle) {
  Sockbuf* socket = nullptr;
  if (ldap_get_option(handle, LDAP_OPT_SOCKBUF, &socket) != LDAP_OPT_SUCCESS || socket == nullptr) {
    return;
  }
  ber_len_t size = kReadAheadBytes;
  ber_sockbuf_add_io(socket, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, &size);
}

// No incoming message above `bytes`: libldap's reader refuses one at its header (with ERANGE)
// before it allocates anything for the body.
bool boundMessages(LDAP* handle, size_t bytes) {
  Sockbuf* socket = nullptr;
  ber_len_t bound = bytes;
  return ldap_get_option(handle, LDAP_OPT_SOCKBUF, &socket) == LDAP_OPT_SUCCESS &&
         socket != nullptr && ber_sockbuf_ctrl(socket, LBER_SB_OPT_SET_MAX_INCOMING, &bound) == 1;
}

std::string secondsText(int ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = 1u << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                           : std::to_string(bytes) + " bytes";
}

// The failure of a libldap call that the socket explains: its deadline passed (the server
// stopped in the middle of an answer, or never sent one), or the server sent a message above
// the bound (libldap's reader leaves ERANGE in errno). kOk when the socket has nothing to say,
// so that libldap's result code speaks. `error`: errno right after the call.
DirectoryResult socketFailure(const SocketDeadline& deadline, int error, int ms, size_t bound,
                              const std::string& url) {
  if (deadline.fired()) {
    return DirectoryResult::failure(DirectoryStatus::kTimedOut,
                                    url + ": no complete answer within " + secondsText(ms));
  }
  if (error == ERANGE) {
    return DirectoryResult::failure(DirectoryStatus::kFailed,
                                    url + ": the server sent a message larger than " +
                                        sizeText(bound) + ", the most one answer may take");
  }
  return DirectoryResult::success();
}

int scopeOf(SearchScope scope) {
  switch (scope) {
    case SearchScope::kBase:
      return LDAP_SCOPE_BASE;
    case SearchScope::kOneLevel:
      return LDAP_SCOPE_ONELEVEL;
    case SearchScope::kSubtree:
      break;
  }
  return LDAP_SCOPE_SUBTREE;
}

struct MessageFree {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

// One pass over the entry's attributes; names and values are read where the message holds
// them and copied once, into the entry.
DirectoryEntry readEntry(LDAP* handle, LDAPMessage* message) {
  DirectoryEntry entry;
  BerElement* ber = nullptr;
  berval dn = {0, nullptr};
  if (ldap_get_dn_ber(handle, message, &ber, &dn) != LDAP_SUCCESS) {
    if (ber != nullptr) ber_free(ber, 0);
    return entry;
  }
  entry.dn.assign(dn.bv_val, dn.bv_len);
  berval name = {0, nullptr};
  berval* values = nullptr;
  while (ldap_get_attribute_ber(handle, message, ber, &name, &values) == LDAP_SUCCESS &&
         name.bv_val != nullptr) {
    std::string spelled(name.bv_val, name.bv_len);
    std::string key = toLower(spelled);
    std::vector<std::string>& list = entry.attributes[key];
    if (values != nullptr) {
      for (const berval* v = values; v->bv_val != nullptr; ++v) {
        list.emplace_back(v->bv_val, v->bv_len);
      }
      ber_memfree(values);
      values = nullptr;
    }
    entry.spellings.emplace(std::move(key), std::move(spelled));
  }
  ber_free(ber, 0);
  return entry;
}

// The cookie of a paged-results answer among the result's controls; empty when the server
// sent none (the last page, or a server that ignores the control).
std::string cookieOf(LDAP* handle, LDAPControl** controls) {
  std::string cookie;
  if (LDAPControl* page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)) {
    ber_int_t estimate = 0;
    berval value = {0, nullptr};
    if (ldap_parse_pageresponse_control(handle, page, &estimate, &value) == LDAP_SUCCESS) {
      if (value.bv_val != nullptr) cookie.assign(value.bv_val, value.bv_len);
      ber_memfree(value.bv_val);
    }
  }
  return cookie;
}

std::string pageCookie(LDAP* handle, LDAPMessage* result) {
  LDAPControl** controls = nullptr;
  if (ldap_parse_result(handle, result, nullptr, nullptr, nullptr, nullptr, &controls, 0) !=
      LDAP_SUCCESS) {
    return std::string();
  }
  std::string cookie = cookieOf(handle, controls);
  ldap_controls_free(controls);
  return cookie;
}

// The attributes of a request as libldap takes them; they point into the request.
class AttributeNames {
 public:
  explicit AttributeNames(const SearchRequest& request) {
    static char kAll[] = "*";
    static char kNone[] = "1.1";
    if (request.allAttributes) names_.push_back(kAll);
    for (const std::string& a : request.attributes) names_.push_back(const_cast<char*>(a.c_str()));
    if (names_.empty()) names_.push_back(kNone);
    names_.push_back(nullptr);
  }
  char** get() { return names_.data(); }

 private:
  std::vector<char*> names_;
};

// Sends one page of a listing (the first when `cookie` is empty) without waiting for it; its
// message id in *msgid. libldap's result code.
int sendPage(LDAP* handle, const SearchRequest& request, int pageSize, const std::string& cookie,
             int timeoutMs, int* msgid) {
  berval value;
  value.bv_len = cookie.size();
  value.bv_val = const_cast<char*>(cookie.data());
  LDAPControl* pageControl = nullptr;
  int rc = ldap_create_page_control(handle, pageSize, cookie.empty() ? nullptr : &value, 0,
                                    &pageControl);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPControl* controls[] = {pageControl, nullptr};
  AttributeNames attributes(request);
  timeval timeout = timevalOf(timeoutMs);
  rc = ldap_search_ext(handle, request.base.c_str(), scopeOf(request.scope),
                       request.filter.c_str(), attributes.get(), 0, controls, nullptr, &timeout,
                       LDAP_NO_LIMIT, msgid);
  ldap_control_free(pageControl);
  return rc;
}

int operationOf(DirectoryModification::Operation operation) {
  switch (operation) {
    case DirectoryModification::Operation::kAdd:
      return LDAP_MOD_ADD;
    case DirectoryModification::Operation::kDelete:
      return LDAP_MOD_DELETE;
    case DirectoryModification::Operation::kReplace:
      break;
  }
  return LDAP_MOD_REPLACE;
}

// libldap's view of a list of changes: LDAPMod records whose berval arrays point into `source`,
// which must outlive it.
class ModificationList {
 public:
  explicit ModificationList(const std::vector<DirectoryModification>& source)
      : values_(source.size()), pointers_(source.size()), mods_(source.size()) {
    for (size_t i = 0; i < source.size(); ++i) {
      for (const std::string& v : source[i].values) {
        values_[i].push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
      }
      for (berval& b : values_[i]) pointers_[i].push_back(&b);
      pointers_[i].push_back(nullptr);
      LDAPMod& mod = mods_[i];
      mod.mod_op = operationOf(source[i].operation) | LDAP_MOD_BVALUES;
      mod.mod_type = const_cast<char*>(source[i].attribute.c_str());
      // A delete without values removes the attribute.
      mod.mod_bvalues = values_[i].empty() ? nullptr : pointers_[i].data();
      list_.push_back(&mod);
    }
    list_.push_back(nullptr);
  }
  ModificationList(const ModificationList&) = delete;
  ModificationList& operator=(const ModificationList&) = delete;

  LDAPMod** get() { return list_.data(); }

 private:
  std::vector<std::vector<berval>> values_;
  std::vector<std::vector<berval*>> pointers_;
  std::vector<LDAPMod> mods_;
  std::vector<LDAPMod*> list_;
};

bool carriesSecret(const std::vector<DirectoryModification>& parts) {
  for (const DirectoryModification& part : parts) {
    if (isSecretAttribute(toLower(part.attribute)) && !part.values.empty()) return true;
  }
  return false;
}

// --- Binds ---

// What a bind's answer says: about the credentials, or only about this server.
enum class BindVerdict { kAccepted, kRefused, kCannotServe, kTimedOut };

// A refusal is an answer about the entry and its password, which every server of one directory
// gives alike; everything else is this server's state now, and the next server may serve.
//  - 49 invalidCredentials: the password is wrong;
//  - 48 inappropriateAuthentication: the entry may not bind this way (one without a password);
//  - 50 insufficientAccessRights: the directory's rules do not let the entry authenticate;
//  - 53 unwillingToPerform: the server's policy will not bind this entry (a disabled account);
//    a server that is only loaded or going down answers busy (51) or unavailable (52) instead;
//  - 32 noSuchObject, 34 invalidDNSyntax: there is no such entry. Told like a wrong password, so
//    that no answer says which names exist; a user's bind goes first to the server whose search
//    found the entry, so a replica that has not seen it yet is not the one that answers;
//  - 19 constraintViolation: what some servers answer for a locked account or an expired
//    password.
// Protocol error (2), busy (51), unavailable (52), other (80), a connection that dropped or an
// answer that cannot be read, and any code not named here say nothing about the credentials.
BindVerdict verdictOf(int rc) {
  switch (rc) {
    case LDAP_SUCCESS:
      return BindVerdict::kAccepted;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_UNWILLING_TO_PERFORM:
    case LDAP_NO_SUCH_OBJECT:
    case LDAP_INVALID_DN_SYNTAX:
    case LDAP_CONSTRAINT_VIOLATION:
      return BindVerdict::kRefused;
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
      return BindVerdict::kTimedOut;
    default:
      return BindVerdict::kCannotServe;
  }
}

PasswordPolicyState::Error policyErrorOf(LDAPPasswordPolicyError error) {
  using Error = PasswordPolicyState::Error;
  switch (error) {
    case PP_noError:
      return Error::kNone;
    case PP_passwordExpired:
      return Error::kPasswordExpired;
    case PP_accountLocked:
      return Error::kAccountLocked;
    case PP_changeAfterReset:
      return Error::kChangeAfterReset;
    case PP_passwordModNotAllowed:
      return Error::kPasswordModNotAllowed;
    case PP_mustSupplyOldPassword:
      return Error::kMustSupplyOldPassword;
    case PP_insufficientPasswordQuality:
      return Error::kInsufficientPasswordQuality;
    case PP_passwordTooShort:
      return Error::kPasswordTooShort;
    case PP_passwordTooYoung:
      return Error::kPasswordTooYoung;
    case PP_passwordInHistory:
      return Error::kPasswordInHistory;
    case PP_passwordTooLong:
      return Error::kPasswordTooLong;
  }
  return Error::kUnknown;
}

// The password-policy response among a bind answer's controls into *policy: false when there is
// one that cannot be read. A count the server sends below zero counts as none said.
bool readPolicy(LDAP* handle, LDAPControl** controls, PasswordPolicyState* policy) {
  *policy = PasswordPolicyState();
  LDAPControl* control =
      ldap_control_find(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, controls, nullptr);
  if (control == nullptr) return true;
  ber_int_t expiry = -1;
  ber_int_t grace = -1;
  LDAPPasswordPolicyError error = PP_noError;
  if (ldap_parse_passwordpolicy_control(handle, control, &expiry, &grace, &error) !=
      LDAP_SUCCESS) {
    return false;
  }
  policy->answered = true;
  policy->error = policyErrorOf(error);
  policy->secondsBeforeExpiry = expiry >= 0 ? expiry : -1;
  policy->graceLoginsLeft = grace >= 0 ? grace : -1;
  return true;
}

// Sends a simple bind without waiting for its answer; a user's bind asks for the server's
// password-policy state with it. libldap's result code.
int sendBind(LDAP* handle, const std::string& dn, const std::string& password, bool askPolicy,
             int* msgid) {
  LDAPControl* policyRequest = nullptr;
  if (askPolicy) {
    const int rc = ldap_create_passwordpolicy_control(handle, &policyRequest);
    if (rc != LDAP_SUCCESS) return rc;
  }
  LDAPControl* controls[] = {policyRequest, nullptr};
  berval credentials;
  credentials.bv_len = password.size();
  credentials.bv_val = const_cast<char*>(password.data());
  const int rc = ldap_sasl_bind(handle, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE,
                                &credentials, policyRequest != nullptr ? controls : nullptr,
                                nullptr, msgid);
  if (policyRequest != nullptr) ldap_control_free(policyRequest);
  return rc;
}

// The answer to bind `msgid`, waited for at most timeoutMs, in *answer: the server's result code
// with its controls in *controls (free them), or libldap's code of what went wrong before.
int awaitBind(LDAP* handle, int msgid, int timeoutMs, Message* answer, LDAPControl*** controls) {
  timeval timeout = timevalOf(timeoutMs);
  LDAPMessage* raw = nullptr;
  const int type = ldap_result(handle, msgid, LDAP_MSG_ALL, &timeout, &raw);
  answer->reset(raw);
  if (type == 0) return LDAP_TIMEOUT;
  if (type < 0) {
    int rc = LDAP_SERVER_DOWN;
    ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
    return rc == LDAP_SUCCESS ? LDAP_SERVER_DOWN : rc;
  }
  if (type != LDAP_RES_BIND) return LDAP_DECODING_ERROR;
  int server = LDAP_SUCCESS;
  const int parsed =
      ldap_parse_result(handle, answer->get(), &server, nullptr, nullptr, nullptr, controls, 0);
  return parsed == LDAP_SUCCESS ? server : parsed;
}

// One simple bind as `dn` on a connected handle, bounded by timeoutMs and by the socket's
// deadline, which the caller armed. A user's bind (not `service`) reads the server's
// password-policy answer into *policy and is refused, though the password is right, when the
// server allows nothing but a change of it.
DirectoryResult bindAs(LDAP* handle, const std::string& url, const std::string& dn,
                       const std::string& password, bool service, int timeoutMs,
                       const SocketDeadline& deadline, size_t maxMessageBytes,
                       PasswordPolicyState* policy) {
  int msgid = -1;
  int rc = sendBind(handle, dn, password, !service, &msgid);
  Message answer;
  LDAPControl** controls = nullptr;
  if (rc == LDAP_SUCCESS) rc = awaitBind(handle, msgid, timeoutMs, &answer, &controls);
  // Read before anything else may touch errno: a stalled socket or an oversized answer.
  const int socketError = errno;
  if (rc != LDAP_SUCCESS) {
    const DirectoryResult lost = socketFailure(deadline, socketError, timeoutMs, maxMessageBytes,
                                               url);
    if (!lost.ok()) {
      ldap_controls_free(controls);
      if (policy != nullptr) *policy = PasswordPolicyState();
      return lost;
    }
  }
  PasswordPolicyState state;
  const bool policyRead = service || readPolicy(handle, controls, &state);
  ldap_controls_free(controls);
  if (policy != nullptr) *policy = state;
  switch (verdictOf(rc)) {
    case BindVerdict::kAccepted:
      break;
    case BindVerdict::kRefused:
      return DirectoryResult::failure(
          service ? DirectoryStatus::kServiceLoginRefused : DirectoryStatus::kInvalidCredentials,
          url + ": bind refused: " + describe(rc, handle));
    case BindVerdict::kTimedOut:
      return DirectoryResult::failure(DirectoryStatus::kTimedOut,
                                      url + ": bind: " + describe(rc, handle));
    case BindVerdict::kCannotServe:
      return DirectoryResult::failure(DirectoryStatus::kUnreachable,
                                      url + ": bind: " + describe(rc, handle));
  }
  // Asked for and unreadable, the answer might have said that the login is restricted.
  if (!policyRead) {
    return DirectoryResult::failure(DirectoryStatus::kUnreachable,
                                    url + ": the server's password-policy answer cannot be read");
  }
  if (!service && state.error == PasswordPolicyState::Error::kChangeAfterReset) {
    return DirectoryResult::failure(DirectoryStatus::kPasswordMustChange,
                                    url + ": the password must be changed after a reset");
  }
  return DirectoryResult::success();
}

}  // namespace

// --- LdapConnection ---------------------------------------------------------------------------

void LdapConnection::Unbind::operator()(ldap* handle) const {
  SigpipeBlock guard;
  ldap_unbind_ext_s(handle, nullptr, nullptr);
}

namespace {

// An unbind is one short write, a courtesy to the server: sent when the socket takes it at
// once or nearly, never waited for longer.
constexpr int kUnbindMs = 200;

}  // namespace

LdapConnection::Handle::Handle(ldap* raw)
    : deadline_(std::make_unique<SocketDeadline>()), ldap_(raw) {}

LdapConnection::Handle& LdapConnection::Handle::operator=(Handle&& other) {
  if (this != &other) {
    reset();
    deadline_ = std::move(other.deadline_);
    ldap_ = std::move(other.ldap_);
  }
  return *this;
}

void LdapConnection::Handle::arm(int ms) const {
  deadline_->arm(ms);
  errno = 0;
}

bool LdapConnection::Handle::connected() const {
  int fd = -1;
  return ldap_ && ldap_get_option(ldap_.get(), LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0;
}

void LdapConnection::Handle::reset() {
  if (ldap_) arm(kUnbindMs);
  ldap_.reset();  // before the deadline, whose layer the unbind writes through
  deadline_.reset();
}

LdapConnection::LdapConnection(const LdapConnectionOptions& options) : options_(options) {}

LdapConnection::~LdapConnection() {
  handle_.reset();
  bindHandle_.reset();
  extra_.clear();
  if (!options_.password.empty()) explicit_bzero(&options_.password[0], options_.password.size());
}

std::string LdapConnection::serverText() const {
  if (options_.servers.empty()) return std::string();
  return options_.servers[current_ < options_.servers.size() ? current_ : 0].url();
}

// The TCP connection and TLS on it where the URL asks for it (ldaps://, StartTLS). Connect and
// handshake get both timeouts together. The socket's deadline layer goes on from the TLS
// connect callback for ldaps://, before the handshake (libldap 2.5 would read a silent handshake
// for ever); otherwise right after the TCP connect, before StartTLS and the bind.
DirectoryResult LdapConnection::connectSocket(const DirectoryServerUrl& server, Handle& handle,
                                              Reach* reach) const {
  const std::string url = server.url();
  const bool encrypted = server.tls || server.startTls;
  const int connectMs = options_.networkTimeoutMs + options_.operationTimeoutMs;
  LDAP* raw = handle.get();
  SocketDeadline& deadline = handle.deadline();
  if (encrypted) {
    ldap_set_option(raw, LDAP_OPT_X_TLS_CONNECT_CB,
                    reinterpret_cast<void*>(&SocketDeadline::onTlsConnect));
    ldap_set_option(raw, LDAP_OPT_X_TLS_CONNECT_ARG, &deadline);
  }
  handle.arm(connectMs);
  int rc = ldap_connect(raw);
  int error = errno;
  // ldaps:// makes its handshake inside ldap_connect: one that began had a connection.
  *reach = rc == LDAP_SUCCESS || deadline.handshakeBegan() ? Reach::kConnected
                                                           : Reach::kNoConnection;
  if (rc == LDAP_SUCCESS && !deadline.attach(raw)) {
    return DirectoryResult::failure(DirectoryStatus::kFailed,
                                    url + ": cannot bound the reads of the connection");
  }
  bool startTlsFailed = false;
  if (rc == LDAP_SUCCESS && server.startTls) {
    rc = ldap_start_tls_s(raw, nullptr, nullptr);
    error = errno;
    startTlsFailed = rc != LDAP_SUCCESS;
  }
  if (encrypted) {
    ldap_set_option(raw, LDAP_OPT_X_TLS_CONNECT_CB, nullptr);
    ldap_set_option(raw, LDAP_OPT_X_TLS_CONNECT_ARG, nullptr);
  }
  if (rc == LDAP_SUCCESS) return DirectoryResult::success();
  if (deadline.handshakeBegan() && deadline.fired()) {
    return DirectoryResult::failure(DirectoryStatus::kTimedOut,
                                    url + ": the TLS handshake did not finish in time");
  }
  const DirectoryResult lost =
      socketFailure(deadline, error, connectMs, options_.maxMessageBytes, url);
  if (!lost.ok()) return lost;
  const std::string what =
      url + (startTlsFailed ? ": StartTLS failed: " : ": ") + describe(rc, raw);
  // Mostly a certificate that is not trusted or not made for this host name; never retried
  // without TLS.
  if (deadline.handshakeBegan()) {
    return DirectoryResult::failure(
        DirectoryStatus::kUnreachable,
        what + "; the TLS handshake failed: the server's certificate must be valid for " +
            server.host + " and signed by a trusted CA (" +
            trustedCaFile(options_.caCertificateFile) + ")");
  }
  return DirectoryResult::failure(statusOf(rc) == DirectoryStatus::kTimedOut
                                      ? DirectoryStatus::kTimedOut
                                      : DirectoryStatus::kUnreachable,
                                  what);
}

DirectoryResult LdapConnection::connectTo(const DirectoryServerUrl& server, const std::string& dn,
                                          const std::string& password, bool service, Handle* out,
                                          PasswordPolicyState* policy, Reach* reach) const {
  Reach ignored = Reach::kNotTried;
  if (reach == nullptr) reach = &ignored;
  *reach = Reach::kNotTried;
  const std::string url = server.url();
  const bool encrypted = server.tls || server.startTls;
  DirectoryResult refused = refuseClearSecret(!password.empty(), server);
  if (!refused.ok()) return refused;
  LDAP* raw = nullptr;
  if (ldap_initialize(&raw, url.c_str()) != LDAP_SUCCESS || raw == nullptr) {
    return DirectoryResult::failure(DirectoryStatus::kFailed, url + ": not a usable LDAP URL");
  }
  Handle handle(raw);
  int version = LDAP_VERSION3;
  // Referrals would be followed with an anonymous bind, to servers nobody configured.
  if (ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_RESTART, LDAP_OPT_ON) != LDAP_OPT_SUCCESS ||
      setTimeout(raw, LDAP_OPT_NETWORK_TIMEOUT, options_.networkTimeoutMs) != LDAP_OPT_SUCCESS ||
      setTimeout(raw, LDAP_OPT_TIMEOUT, options_.operationTimeoutMs) != LDAP_OPT_SUCCESS ||
      !boundMessages(raw, options_.maxMessageBytes)) {
    return DirectoryResult::failure(DirectoryStatus::kFailed, url + ": cannot set the options");
  }
  if (encrypted && setUpTls(raw, options_.caCertificateFile) != LDAP_OPT_SUCCESS) {
    return DirectoryResult::failure(
        DirectoryStatus::kUnreachable,
        url + ": cannot set up TLS (" + diagnostic(raw) + "); check the CA certificates file");
  }
  const DirectoryResult connected = connectSocket(server, handle, reach);
  if (!connected.ok()) return connected;
  handle.arm(options_.operationTimeoutMs);
  DirectoryResult bound = bindAs(raw, url, dn, password, service, options_.operationTimeoutMs,
                                 handle.deadline(), options_.maxMessageBytes, policy);
  // A connection of users' binds serves the next user's bind whatever this one's verdict.
  const bool verdict = bound.status == DirectoryStatus::kInvalidCredentials ||
                       bound.status == DirectoryStatus::kPasswordMustChange;
  if (!bound.ok() && (service || !verdict)) return bound;
  if (service) readAhead(raw);
  *out = std::move(handle);
  return bound;
}

bool LdapConnection::admitted(size_t i, std::string* skipped) const {
  if (!options_.downServers) return true;
  const std::string url = options_.servers[i].url();
  if (options_.downServers->admit(url) != DownServers::Admission::kDown) return true;
  *skipped += (skipped->empty() ? "" : "; ") + options_.downServers->describe(url);
  return false;
}

// Only a server that did not answer in time, or took no connection, is marked down; one that
// answered anything at all (a refused login, a failed handshake, "busy") is up.
void LdapConnection::report(size_t i, const DirectoryResult& r, Reach reach) const {
  if (!options_.downServers || i >= options_.servers.size()) return;
  const std::string url = options_.servers[i].url();
  if (r.status == DirectoryStatus::kTimedOut) {
    options_.downServers->markDown(url, DownServers::Reason::kTimedOut);
  } else if (reach == Reach::kNoConnection) {
    options_.downServers->markDown(url, DownServers::Reason::kRefused);
  } else if (reach == Reach::kConnected) {
    options_.downServers->markUp(url);
  }
}

void LdapConnection::noteTimeout(const DirectoryResult& r) const {
  if (r.status == DirectoryStatus::kTimedOut || r.status == DirectoryStatus::kAnswerLate) {
    report(current_, DirectoryResult::failure(DirectoryStatus::kTimedOut, r.text),
           Reach::kConnected);
  }
}

// Servers in order; the first that connects and binds serves. A refused service login ends the
// walk: every server of one directory would refuse it alike.
DirectoryResult LdapConnection::open(size_t first) {
  extra_.clear();  // they served the connection before, to a server that may be another now
  std::string failures;
  std::string skipped;
  bool timedOut = false;
  bool tried = false;
  auto attempt = [&](size_t i) {
    tried = true;
    current_ = i;
    Handle handle;
    Reach reach = Reach::kNotTried;
    DirectoryResult r = connectTo(options_.servers[i], options_.bindDn, options_.password, true,
                                  &handle, nullptr, &reach);
    report(i, r, reach);
    if (r.ok()) handle_ = std::move(handle);
    timedOut = timedOut || r.status == DirectoryStatus::kTimedOut;
    if (!r.ok()) failures += (failures.empty() ? "" : "; ") + r.text;
    return r;
  };
  for (size_t i = first; i < options_.servers.size(); ++i) {
    if (!admitted(i, &skipped)) continue;
    const DirectoryResult r = attempt(i);
    if (r.ok() || r.status == DirectoryStatus::kServiceLoginRefused) return r;
  }
  // Every server left is marked down: the first of them is asked all the same.
  if (!tried && first < options_.servers.size()) {
    const DirectoryResult r = attempt(first);
    if (r.ok() || r.status == DirectoryStatus::kServiceLoginRefused) return r;
  }
  return DirectoryResult::failure(
      timedOut ? DirectoryStatus::kTimedOut : DirectoryStatus::kUnreachable,
      failures + (failures.empty() || skipped.empty() ? "" : "; ") + skipped);
}

void LdapConnection::dropIfLost(const DirectoryResult& r) {
  if (r.status == DirectoryStatus::kUnreachable || r.status == DirectoryStatus::kTimedOut ||
      !handle_.connected()) {
    handle_.reset();
  }
}

// A server that accepted the connection and the bind but then stopped answering, or stopped
// half way through an answer, is left for the next one, as open() leaves a server that never
// answers. Only reads move on, and only before anything of them was handed on; a change may
// have been made by the server that went quiet.
bool LdapConnection::mayMoveOn(const DirectoryResult& r) const {
  return r.status == DirectoryStatus::kTimedOut && current_ + 1 < options_.servers.size();
}

DirectoryResult LdapConnection::moveOn(const DirectoryResult& timedOut) {
  handle_.reset();
  const DirectoryResult opened = open(current_ + 1);
  if (opened.ok() || opened.status == DirectoryStatus::kServiceLoginRefused) return opened;
  return DirectoryResult::failure(DirectoryStatus::kTimedOut, timedOut.text + "; " + opened.text);
}

DirectoryResult LdapConnection::search(const SearchRequest& request, SearchPage* page) {
  SigpipeBlock guard;
  bool fresh = false;
  if (!handle_) {
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    fresh = true;
  }
  DirectoryResult r = searchOn(handle_, request, page);
  noteTimeout(r);
  // A server that restarted, or dropped an idle connection, answers the next request on it with
  // "server down" at once: open again and repeat, once. A later page cannot be repeated: its
  // cookie belongs to the connection that is gone.
  if (r.status == DirectoryStatus::kUnreachable && !fresh && request.cookie.empty()) {
    handle_.reset();
    page->entries.clear();
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    r = searchOn(handle_, request, page);
    noteTimeout(r);
  }
  while (request.cookie.empty() && mayMoveOn(r)) {
    page->entries.clear();
    const DirectoryResult opened = moveOn(r);
    if (!opened.ok()) return opened;
    r = searchOn(handle_, request, page);
    noteTimeout(r);
  }
  dropIfLost(r);
  return r;
}

DirectoryResult LdapConnection::searchOn(Handle& handle, const SearchRequest& request,
                                         SearchPage* page) const {
  AttributeNames attributes(request);
  LDAP* ld = handle.get();

  LDAPControl* pageControl = nullptr;
  if (request.pageSize > 0) {
    berval cookie;
    cookie.bv_len = request.cookie.size();
    cookie.bv_val = const_cast<char*>(request.cookie.data());
    const int rc = ldap_create_page_control(
        ld, request.pageSize, request.cookie.empty() ? nullptr : &cookie, 0, &pageControl);
    if (rc != LDAP_SUCCESS) {
      return DirectoryResult::failure(
          DirectoryStatus::kFailed, "cannot make the paged-results control: " + describe(rc, ld));
    }
  }
  LDAPControl* controls[] = {pageControl, nullptr};
  timeval timeout = timevalOf(options_.operationTimeoutMs);
  LDAPMessage* raw = nullptr;
  handle.arm(options_.operationTimeoutMs);
  const int rc = ldap_search_ext_s(ld, request.base.c_str(), scopeOf(request.scope),
                                   request.filter.c_str(), attributes.get(), 0,
                                   pageControl != nullptr ? controls : nullptr, nullptr, &timeout,
                                   LDAP_NO_LIMIT, &raw);
  const int error = errno;
  Message result(raw);
  if (pageControl != nullptr) ldap_control_free(pageControl);

  page->entries.clear();
  page->cookie.clear();
  if (result) {
    for (LDAPMessage* e = ldap_first_entry(ld, result.get()); e != nullptr;
         e = ldap_next_entry(ld, e)) {
      page->entries.push_back(readEntry(ld, e));
    }
    if (rc == LDAP_SUCCESS && request.pageSize > 0) page->cookie = pageCookie(ld, result.get());
  }
  if (rc != LDAP_SUCCESS) {
    const DirectoryResult lost = socketFailure(handle.deadline(), error,
                                               options_.operationTimeoutMs,
                                               options_.maxMessageBytes, serverText());
    if (!lost.ok()) return lost;
    return DirectoryResult::failure(statusOf(rc), serverText() + ": " + describe(rc, ld));
  }
  return DirectoryResult::success();
}

// Every listing after the first goes on a service connection of its own to the same server:
// a server may keep one paged search per connection only (slapd does), and a new one would end
// the other's. Should such a connection not open, the listings run one after the other on the
// service connection. Like search(): a connection that the server dropped answers at once with
// "server down"; the connections are opened again and the listings repeated, once, as long as
// nothing of them has been read; and a server that timed out before anything of them was read
// is left for the next.
DirectoryResult LdapConnection::searchTogether(const std::vector<Listing>& listings,
                                               int pageSize) {
  if (listings.empty()) return DirectoryResult::success();
  SigpipeBlock guard;
  bool fresh = false;
  if (!handle_) {
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    fresh = true;
  }
  bool progressed = false;
  DirectoryResult r = listOnAll(listings, pageSize, &progressed);
  noteTimeout(r);
  if (r.status == DirectoryStatus::kUnreachable && !fresh && !progressed) {
    handle_.reset();
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    r = listOnAll(listings, pageSize, &progressed);
    noteTimeout(r);
  }
  while (!progressed && mayMoveOn(r)) {
    const DirectoryResult opened = moveOn(r);
    if (!opened.ok()) return opened;
    r = listOnAll(listings, pageSize, &progressed);
    noteTimeout(r);
  }
  if (r.status == DirectoryStatus::kUnreachable || r.status == DirectoryStatus::kTimedOut ||
      !handle_.connected()) {
    handle_.reset();
    extra_.clear();
  }
  return r;
}

DirectoryResult LdapConnection::listOnAll(const std::vector<Listing>& listings, int pageSize,
                                          bool* progressed) {
  std::vector<Handle*> handles = {&handle_};
  for (size_t i = 1; i < listings.size(); ++i) {
    if (extra_.size() < i) {
      Handle extra;
      Reach reach = Reach::kNotTried;
      const DirectoryResult r = connectTo(options_.servers[current_], options_.bindDn,
                                          options_.password, true, &extra, nullptr, &reach);
      report(current_, r, reach);
      if (!r.ok()) break;
      extra_.push_back(std::move(extra));
    }
    handles.push_back(&extra_[i - 1]);
  }
  if (handles.size() == listings.size()) return listOn(handles, listings, pageSize, progressed);
  for (const Listing& listing : listings) {
    const DirectoryResult r = listOn({&handle_}, {listing}, pageSize, progressed);
    if (!r.ok()) return r;
  }
  return DirectoryResult::success();
}

namespace {

// One listing of searchTogether while its pages are read.
struct ListingInFlight {
  LDAP* handle = nullptr;
  SocketDeadline* socket = nullptr;  // of handle
  int msgid = -1;      // of the page requested last; -1 once the listing is done
  size_t entries = 0;  // of that page so far
  std::chrono::steady_clock::time_point deadline;  // for that page
  ListingPages pages;
  size_t referrals = 0;       // search references met, none followed
  std::string firstReferral;  // the URL of the first
};

// Longest referral URL that a log line shows whole.
constexpr size_t kShownReferralBytes = 200;

// A search reference: a subtree of the listing that the server says another server holds.
// It is not followed (LDAP_OPT_REFERRALS is off): that server is nobody's choice, and libldap
// would bind to it anonymously.
void noteReferral(LDAP* handle, LDAPMessage* reference, ListingInFlight* f) {
  if (f->referrals++ > 0) return;
  char** urls = nullptr;
  if (ldap_parse_reference(handle, reference, &urls, nullptr, 0) == LDAP_SUCCESS &&
      urls != nullptr && urls[0] != nullptr) {
    f->firstReferral = urls[0];
  }
  ldap_memvfree(reinterpret_cast<void**>(urls));
  if (f->firstReferral.empty()) f->firstReferral = "(a URL the client library cannot read)";
  if (f->firstReferral.size() > kShownReferralBytes) {
    f->firstReferral = f->firstReferral.substr(0, kShownReferralBytes) + "...";
  }
}

// A complete listing is still not the whole directory when it met referrals: say so.
void reportReferrals(const std::string& server, const SearchRequest& request,
                     const ListingInFlight& f) {
  if (f.referrals == 0) return;
  const std::string more =
      f.referrals > 1 ? " (" + std::to_string(f.referrals) + " referrals in all)" : "";
  Log("Directory %s: listing under %s: a referral to %s is not followed: the entries there are "
      "not listed%s",
      server.c_str(), request.base.c_str(), f.firstReferral.c_str(), more.c_str());
}

// Waits until one of the connections of listings in flight has something to read, or until
// `deadline`.
void awaitAny(const std::vector<ListingInFlight>& flights,
              std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> fds;
  for (const ListingInFlight& f : flights) {
    int fd = -1;
    if (f.msgid >= 0 && ldap_get_option(f.handle, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS &&
        fd >= 0) {
      fds.push_back(pollfd{fd, POLLIN, 0});
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left > 0) ::poll(fds.data(), fds.size(), static_cast<int>(left));
}

}  // namespace

// Listing i runs on handles[i], one page request open at a time. The answers are read as they
// come, one message at a time, whichever listing they belong to, so the server works on every
// listing while the entries are handed on. Each page must end within the operation timeout.
DirectoryResult LdapConnection::listOn(const std::vector<Handle*>& handles,
                                       const std::vector<Listing>& listings, int pageSize,
                                       bool* progressed) const {
  using Clock = std::chrono::steady_clock;
  std::vector<ListingInFlight> flights(listings.size());
  auto abandonAll = [&] {
    for (ListingInFlight& f : flights) {
      if (f.msgid >= 0) ldap_abandon_ext(f.handle, f.msgid, nullptr, nullptr);
      f.msgid = -1;
    }
  };
  // `error`: errno right after the failed call.
  auto failure = [&](const ListingInFlight& f, int rc, int error) {
    const DirectoryResult lost = socketFailure(*f.socket, error, options_.operationTimeoutMs,
                                               options_.maxMessageBytes, serverText());
    abandonAll();
    if (!lost.ok()) return lost;
    return DirectoryResult::failure(statusOf(rc), serverText() + ": " + describe(rc, f.handle));
  };
  // The page's reads and writes have the page's time, the rest of a message begun included.
  auto send = [&](ListingInFlight& f, const Listing& listing, const std::string& cookie) {
    f.entries = 0;
    f.deadline = Clock::now() + std::chrono::milliseconds(options_.operationTimeoutMs);
    f.socket->arm(options_.operationTimeoutMs);
    errno = 0;
    return sendPage(f.handle, listing.request, pageSize, cookie, options_.operationTimeoutMs,
                    &f.msgid);
  };
  for (size_t i = 0; i < listings.size(); ++i) {
    flights[i].handle = handles[i]->get();
    flights[i].socket = &handles[i]->deadline();
    const int rc = send(flights[i], listings[i], std::string());
    if (rc != LDAP_SUCCESS) return failure(flights[i], rc, errno);
  }
  size_t open = listings.size();
  while (open > 0) {
    bool read = false;
    for (size_t i = 0; i < flights.size(); ++i) {
      ListingInFlight& f = flights[i];
      while (f.msgid >= 0) {
        timeval now = {0, 0};  // only what has come already
        LDAPMessage* raw = nullptr;
        const int type = ldap_result(f.handle, f.msgid, LDAP_MSG_ONE, &now, &raw);
        const int error = errno;
        Message message(raw);
        if (type == 0) break;
        if (type < 0) {
          int rc = LDAP_SERVER_DOWN;
          ldap_get_option(f.handle, LDAP_OPT_RESULT_CODE, &rc);
          return failure(f, rc == LDAP_SUCCESS ? LDAP_SERVER_DOWN : rc, error);
        }
        read = true;
        *progressed = true;
        if (type == LDAP_RES_SEARCH_ENTRY) {
          DirectoryEntry entry = readEntry(f.handle, message.get());
          ++f.entries;
          listings[i].visit(entry);
          continue;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
          noteReferral(f.handle, message.get(), &f);
          continue;
        }
        if (type != LDAP_RES_SEARCH_RESULT) continue;
        int rc = LDAP_SUCCESS;
        LDAPControl** controls = nullptr;
        const int parsed = ldap_parse_result(f.handle, message.get(), &rc, nullptr, nullptr,
                                             nullptr, &controls, 0);
        if (parsed != LDAP_SUCCESS) rc = parsed;
        const std::string cookie =
            rc == LDAP_SUCCESS ? cookieOf(f.handle, controls) : std::string();
        ldap_controls_free(controls);
        const DirectoryResult page =
            rc == LDAP_SUCCESS
                ? DirectoryResult::success()
                : DirectoryResult::failure(statusOf(rc),
                                           serverText() + ": " + describe(rc, f.handle));
        bool more = false;
        const DirectoryResult checked = f.pages.afterPage(page, f.entries, cookie, &more);
        f.msgid = -1;
        if (!checked.ok()) {
          abandonAll();
          return checked;
        }
        if (!more) {
          reportReferrals(serverText(), listings[i].request, f);
          --open;
          break;
        }
        rc = send(f, listings[i], cookie);
        if (rc != LDAP_SUCCESS) return failure(f, rc, errno);
      }
    }
    if (read || open == 0) continue;
    Clock::time_point deadline = Clock::time_point::max();
    for (const ListingInFlight& f : flights) {
      if (f.msgid >= 0 && f.deadline < deadline) deadline = f.deadline;
    }
    if (Clock::now() >= deadline) return failure(flights.front(), LDAP_TIMEOUT, 0);
    awaitAny(flights, deadline);
  }
  return DirectoryResult::success();
}

namespace {

// The answer to the change `msgid`: libldap's result code of the server's answer, LDAP_TIMEOUT
// when none came in time, LDAP_SERVER_DOWN (or the library's own code) when the connection
// dropped first.
int awaitAnswer(LDAP* handle, int msgid, int timeoutMs) {
  timeval timeout = timevalOf(timeoutMs);
  LDAPMessage* raw = nullptr;
  const int type = ldap_result(handle, msgid, LDAP_MSG_ALL, &timeout, &raw);
  Message answer(raw);
  if (type == 0) return LDAP_TIMEOUT;
  if (type < 0 || !answer) {
    int rc = LDAP_SERVER_DOWN;
    ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &rc);
    return rc == LDAP_SUCCESS || rc == LDAP_TIMEOUT ? LDAP_SERVER_DOWN : rc;
  }
  int rc = LDAP_OTHER;
  const int parsed =
      ldap_parse_result(handle, answer.get(), &rc, nullptr, nullptr, nullptr, nullptr, 0);
  return parsed == LDAP_SUCCESS ? rc : parsed;
}

bool closedByServer(LDAP* handle) {
  int fd = -1;
  return ldap_get_option(handle, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || idleSocketClosed(fd);
}

}  // namespace

void LdapConnection::preferServer(const std::string& url) {
  preferred_.reset();
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    if (options_.servers[i].url() == url) preferred_ = i;
  }
}

namespace {

bool isVerdict(const DirectoryResult& r) {
  return r.ok() || r.status == DirectoryStatus::kInvalidCredentials ||
         r.status == DirectoryStatus::kPasswordMustChange;
}

}  // namespace

// A bind is sent again on a new connection only when the kept one turns out dropped: nothing
// of it reached a server then. One that stalled is this server's failure, and the next serves.
DirectoryResult LdapConnection::bindUser(size_t i, const std::string& dn,
                                         const std::string& password,
                                         PasswordPolicyState* policy) {
  const DirectoryServerUrl& server = options_.servers[i];
  if (bindHandle_ &&
      (bindServer_ != i || !bindHandle_.connected() || closedByServer(bindHandle_.get()))) {
    bindHandle_.reset();
  }
  if (bindHandle_) {
    bindHandle_.arm(options_.operationTimeoutMs);
    const DirectoryResult r =
        bindAs(bindHandle_.get(), server.url(), dn, password, false, options_.operationTimeoutMs,
               bindHandle_.deadline(), options_.maxMessageBytes, policy);
    if (isVerdict(r)) return r;
    bindHandle_.reset();
    if (r.status != DirectoryStatus::kUnreachable) {
      report(i, r, Reach::kConnected);
      return r;
    }
  }
  Handle handle;
  Reach reach = Reach::kNotTried;
  const DirectoryResult r = connectTo(server, dn, password, false, &handle, policy, &reach);
  report(i, r, reach);
  if (handle) {
    bindHandle_ = std::move(handle);
    bindServer_ = i;
  }
  return r;
}

DirectoryResult LdapConnection::checkPassword(const std::string& dn, const std::string& password,
                                              PasswordPolicyState* policy) {
  PasswordPolicyState state;
  if (policy == nullptr) policy = &state;
  *policy = PasswordPolicyState();
  if (dn.empty() || password.empty()) {
    return DirectoryResult::failure(DirectoryStatus::kInvalidCredentials, "empty name or password");
  }
  SigpipeBlock guard;
  // The server that found the entry first (else the service connection's), then the others in
  // order.
  const size_t first = preferred_ && *preferred_ < options_.servers.size() ? *preferred_
                                                                            : current_;
  std::vector<size_t> order = {first};
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    if (i != first) order.push_back(i);
  }
  std::string failures;
  std::string skipped;
  bool timedOut = false;
  bool tried = false;
  for (size_t i : order) {
    if (i >= options_.servers.size() || !admitted(i, &skipped)) continue;
    tried = true;
    const DirectoryResult r = bindUser(i, dn, password, policy);
    // A verdict on the password; any other answer is this server's, and the next may serve.
    if (isVerdict(r)) return r;
    timedOut = timedOut || r.status == DirectoryStatus::kTimedOut;
    failures += (failures.empty() ? "" : "; ") + r.text;
  }
  // Every server is marked down: the first is asked all the same.
  if (!tried && first < options_.servers.size()) {
    const DirectoryResult r = bindUser(first, dn, password, policy);
    if (isVerdict(r)) return r;
    timedOut = timedOut || r.status == DirectoryStatus::kTimedOut;
    failures += (failures.empty() ? "" : "; ") + r.text;
  }
  *policy = PasswordPolicyState();
  return DirectoryResult::failure(
      timedOut ? DirectoryStatus::kTimedOut : DirectoryStatus::kUnreachable,
      failures + (failures.empty() || skipped.empty() ? "" : "; ") + skipped);
}

DirectoryResult LdapConnection::change(bool secret, const char* what, const std::string& dn,
                                       const std::function<int(ldap*, int*)>& send) {
  SigpipeBlock guard;
  // A server that restarted or dropped the idle connection has closed it: a new one now, while
  // nothing has been sent, is what keeps the change from being lost on the way.
  if (handle_ && closedByServer(handle_.get())) handle_.reset();
  bool fresh = false;
  if (!handle_) {
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    fresh = true;
  }
  // The service login's own password is checked the same way when it binds. Checked again after
  // a reconnect, which may have moved on to another server of the list.
  DirectoryResult refused = refuseClearSecret(secret, options_.servers[current_]);
  if (!refused.ok()) return refused;
  const int ms = options_.operationTimeoutMs;
  handle_.arm(ms);
  int msgid = -1;
  int rc = send(handle_.get(), &msgid);
  // A send that failed at once left nothing the server could act on; one that stalled on the
  // way is not sent again either.
  if (statusOf(rc) == DirectoryStatus::kUnreachable && !fresh && !handle_.deadline().fired()) {
    handle_.reset();
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    refused = refuseClearSecret(secret, options_.servers[current_]);
    if (!refused.ok()) return refused;
    handle_.arm(ms);
    rc = send(handle_.get(), &msgid);
  }
  const bool sent = rc == LDAP_SUCCESS;
  if (sent) rc = awaitAnswer(handle_.get(), msgid, ms);
  // Read before anything else may touch errno: a stalled socket or an oversized answer.
  const int socketError = errno;
  const DirectoryStatus status = statusOf(rc);
  if (status == DirectoryStatus::kOk) return DirectoryResult::success();
  if (rc == LDAP_TIMEOUT || handle_.deadline().fired()) {
    noteTimeout(DirectoryResult::failure(DirectoryStatus::kTimedOut, serverText()));
  }
  const DirectoryResult lost =
      socketFailure(handle_.deadline(), socketError, ms, options_.maxMessageBytes, serverText());
  const bool stalled = handle_.deadline().fired();
  const std::string text =
      lost.ok() ? serverText() + ": " + describe(rc, handle_.get()) : lost.text;
  // libldap's own codes are negative: the server's verdict, if it gave one, never arrived.
  const bool clientSide = rc < 0;
  if (clientSide) handle_.reset();
  if (!sent) return lost.ok() ? DirectoryResult::failure(status, text) : lost;
  if (!clientSide) return DirectoryResult::failure(status, text);
  const std::string change = std::string(what) + " of " + dn;
  if (rc == LDAP_TIMEOUT || stalled) {
    return DirectoryResult::failure(DirectoryStatus::kAnswerLate,
                                    text + ": no answer to the " + change + " in time");
  }
  return DirectoryResult::failure(DirectoryStatus::kAnswerLost,
                                  text + ": the connection dropped after the " + change +
                                      " was sent, before its answer came");
}

DirectoryResult LdapConnection::add(const std::string& dn,
                                    const std::vector<DirectoryModification>& attributes) {
  return change(carriesSecret(attributes), "add", dn, [&](LDAP* handle, int* msgid) {
    ModificationList mods(attributes);
    return ldap_add_ext(handle, dn.c_str(), mods.get(), nullptr, nullptr, msgid);
  });
}

DirectoryResult LdapConnection::modify(const std::string& dn,
                                       const std::vector<DirectoryModification>& changes) {
  return change(carriesSecret(changes), "modify", dn, [&](LDAP* handle, int* msgid) {
    ModificationList mods(changes);
    return ldap_modify_ext(handle, dn.c_str(), mods.get(), nullptr, nullptr, msgid);
  });
}

DirectoryResult LdapConnection::rename(const std::string& dn, const std::string& newRdn) {
  return change(false, "rename", dn, [&](LDAP* handle, int* msgid) {
    return ldap_rename(handle, dn.c_str(), newRdn.c_str(), nullptr, 1, nullptr, nullptr, msgid);
  });
}

DirectoryResult LdapConnection::remove(const std::string& dn) {
  return change(false, "removal", dn, [&](LDAP* handle, int* msgid) {
    return ldap_delete_ext(handle, dn.c_str(), nullptr, nullptr, msgid);
  });
}

// The server generates no password when it is given one (RFC 3062), so the answer carries none.
DirectoryResult LdapConnection::changePassword(const std::string& dn,
                                               const std::string& password) {
  if (dn.empty() || password.empty()) {
    return DirectoryResult::failure(DirectoryStatus::kFailed, "empty name or password");
  }
  return change(true, "password change", dn, [&](LDAP* handle, int* msgid) {
    berval user{static_cast<ber_len_t>(dn.size()), const_cast<char*>(dn.data())};
    berval newPassword{static_cast<ber_len_t>(password.size()),
                       const_cast<char*>(password.data())};
    return ldap_passwd(handle, &user, nullptr, &newPassword, nullptr, nullptr, msgid);
  });
}

// --- URLs -------------------------------------------------------------------------------------

std::string DirectoryServerUrl::url() const {
  const std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "ldaps://" : "ldap://") + hostText + ":" + std::to_string(port);
}

namespace {

struct UrlFree {
  void operator()(LDAPURLDesc* d) const { ldap_free_urldesc(d); }
};

const char* urlError(int rc) {
  switch (rc) {
    case LDAP_URL_ERR_BADSCHEME:
      return "not an LDAP URL (ldap:// or ldaps://)";
    case LDAP_URL_ERR_BADHOST:
      return "bad host or port";
    case LDAP_URL_ERR_BADSCOPE:
      return "bad scope";
    case LDAP_URL_ERR_BADFILTER:
      return "bad filter";
    case LDAP_URL_ERR_BADEXTS:
      return "bad extensions";
    default:
      return "malformed URL";
  }
}

// The port written in the URL: 0 when none is, -1 when the text there is not a port.
int explicitPort(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return -1;
  const size_t hostStart = start + 3;
  const size_t hostEnd = url.find_first_of("/?", hostStart);
  std::string hostPort =
      url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  size_t colon = std::string::npos;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close != std::string::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':') {
      colon = close + 1;
    }
  } else {
    colon = hostPort.rfind(':');
  }
  if (colon == std::string::npos) return 0;
  const std::string digits = hostPort.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return -1;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : -1;
}

// The parts between "?" after the DN: attributes, scope, filter, extensions.
std::vector<std::string> queryParts(const std::string& url) {
  std::vector<std::string> parts;
  size_t q = url.find('?');
  while (q != std::string::npos) {
    const size_t next = url.find('?', q + 1);
    parts.push_back(
        url.substr(q + 1, next == std::string::npos ? std::string::npos : next - q - 1));
    q = next;
  }
  return parts;
}

struct ParsedUrl {
  DirectoryServerUrl server;
  std::string baseDn;
  std::optional<SchemaProfile> schema;
  DirectoryPlacement placement;
  std::optional<QORSID> domainSid;
};

// "MIN-MAX", both decimal, 1 <= MIN <= MAX <= 2^31-1 (ids above are negative to many tools).
bool parseIdRange(const std::string& text, PosixIdRange* out) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  const std::optional<uint32_t> first = parsePosixId(text.substr(0, dash));
  const std::optional<uint32_t> last = parsePosixId(text.substr(dash + 1));
  if (!first || !last || *first < 1 || *first > *last || *last > 0x7fffffffu) return false;
  out->first = *first;
  out->last = *last;
  return true;
}

int applyExtension(const std::string& raw, ParsedUrl* out, std::string* error) {
  const bool critical = !raw.empty() && raw[0] == '!';
  const std::string extension = critical ? raw.substr(1) : raw;
  const size_t equals = extension.find('=');
  const std::string type = toLower(extension.substr(0, equals));
  const std::string value =
      equals == std::string::npos ? std::string() : extension.substr(equals + 1);
  if (type == "x-schema") {
    SchemaProfile profile;
    if (!parseSchemaProfile(value, &profile)) {
      *error = "x-schema=" + value + " names no schema (rfc2307, rfc2307bis or ad)";
      return -1;
    }
    out->schema = profile;
  } else if (type == "x-users" || type == "x-groups") {
    if (value.empty() || !isDn(value)) {
      *error = type + "=" + value + " is not a DN";
      return -1;
    }
    (type == "x-users" ? out->placement.usersContainer : out->placement.groupsContainer) = value;
  } else if (type == "x-uid-range" || type == "x-gid-range") {
    PosixIdRange range;
    if (!parseIdRange(value, &range)) {
      *error = type + "=" + value + " is not a range of ids MIN-MAX (1 to 2147483647)";
      return -1;
    }
    (type == "x-uid-range" ? out->placement.uidRange : out->placement.gidRange) = range;
  } else if (type == "x-domain-sid") {
    QORSID sid;
    if (QORSID::fromString(value, &sid) != 0 || !isAccountDomainSid(sid)) {
      *error = "x-domain-sid=" + value + " is not the SID of a domain (S-1-5-21-X-Y-Z)";
      return -1;
    }
    out->domainSid = sid;
  } else if (type == "x-starttls") {
    if (out->server.tls) {
      *error = "x-starttls does not go with ldaps://, which is TLS already";
      return -1;
    }
    out->server.startTls = true;
  } else if (critical) {
    *error = "the critical extension " + extension + " is not supported";
    return -1;
  }
  return 0;
}

// Whether "?" parts follow the server without the "/" that RFC 4516 puts before them; libldap
// would drop them silently, extensions marked critical included.
bool questionWithoutSlash(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const size_t end = url.find_first_of("/?", start + 3);
  return end != std::string::npos && url[end] == '?';
}

int parseOneUrl(const std::string& text, int directoryNumber, ParsedUrl* out, std::string* error) {
  if (questionWithoutSlash(text)) {
    *error = "the ? parts need a / after the server (ldap://HOST/BASE-DN????EXTENSIONS)";
    return -1;
  }
  const int port = explicitPort(text);
  if (port < 0) {
    *error = "bad port";
    return -1;
  }
  LDAPURLDesc* raw = nullptr;
  const int rc = ldap_url_parse(text.c_str(), &raw);
  std::unique_ptr<LDAPURLDesc, UrlFree> desc(raw);
  if (rc != LDAP_URL_SUCCESS || !desc) {
    *error = urlError(rc);
    return -1;
  }
  const std::string scheme = desc->lud_scheme != nullptr ? toLower(desc->lud_scheme) : "";
  if (scheme != "ldap" && scheme != "ldaps") {
    *error = "the scheme must be ldap:// or ldaps://";
    return -1;
  }
  if (desc->lud_host == nullptr || *desc->lud_host == '\0') {
    *error = "names no server";
    return -1;
  }
  const std::vector<std::string> parts = queryParts(text);
  if ((parts.size() > 0 && !parts[0].empty()) ||
      (parts.size() > 1 && !parts[1].empty() && toLower(parts[1]) != "sub") ||
      (parts.size() > 2 && !parts[2].empty())) {
    *error = "attributes, scope and filter are not used here; give the base DN and extensions only";
    return -1;
  }
  out->server.tls = scheme == "ldaps";
  out->server.host = desc->lud_host;
  out->server.port = port != 0              ? port
                     : directoryNumber != 0 ? directoryNumber
                     : out->server.tls      ? 636
                                            : 389;
  out->baseDn = desc->lud_dn != nullptr ? desc->lud_dn : "";
  if (!isDn(out->baseDn)) {
    *error = "the base DN " + out->baseDn + " is not a DN";
    return -1;
  }
  if (desc->lud_exts != nullptr) {
    for (char** e = desc->lud_exts; *e != nullptr; ++e) {
      if (applyExtension(*e, out, error) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace

int parseDirectoryLocation(const std::string& text, int directoryNumber, DirectoryLocation* out,
                           std::string* error) {
  if (directoryNumber < 0 || directoryNumber > 65535) {
    *error = "the directory number " + std::to_string(directoryNumber) +
             " is not a port (1-65535, or 0 for the scheme's default)";
    return -1;
  }
  DirectoryLocation location;
  bool havePlacement = false;
  size_t start = text.find_first_not_of(" \t\r\n");
  while (start != std::string::npos) {
    const size_t end = text.find_first_of(" \t\r\n", start);
    const std::string url =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    ParsedUrl parsed;
    if (parseOneUrl(url, directoryNumber, &parsed, error) != 0) {
      *error = url + ": " + *error;
      return -1;
    }
    // A URL that names no base DN or schema takes those of the others; two that name them must
    // agree.
    if (!parsed.baseDn.empty()) {
      if (!location.baseDn.empty() && canonicalDn(parsed.baseDn) != canonicalDn(location.baseDn)) {
        *error = url +
                 ": names another base DN than the URL before it; the URLs of a realm are "
                 "servers of one directory";
        return -1;
      }
      if (location.baseDn.empty()) location.baseDn = parsed.baseDn;
    }
    if (parsed.schema) {
      if (location.schema && *location.schema != *parsed.schema) {
        *error = url + ": names another schema than the URL before it";
        return -1;
      }
      location.schema = parsed.schema;
    }
    if (parsed.domainSid) {
      if (location.domainSid && *location.domainSid != *parsed.domainSid) {
        *error = url + ": names another domain SID than the URL before it";
        return -1;
      }
      location.domainSid = parsed.domainSid;
    }
    if (!(parsed.placement == DirectoryPlacement())) {
      if (havePlacement && !(location.placement == parsed.placement)) {
        *error = url + ": names other containers or id ranges than the URL before it";
        return -1;
      }
      location.placement = parsed.placement;
      havePlacement = true;
    }
    location.servers.push_back(parsed.server);
    start = end == std::string::npos ? end : text.find_first_not_of(" \t\r\n", end);
  }
  if (location.servers.empty()) {
    *error = "no directory URL (ldap://HOST[:PORT]/BASE-DN)";
    return -1;
  }
  *out = std::move(location);
  return 0;
}

// --- DNs --------------------------------------------------------------------------------------

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the DN is written the way the parser would write it again: RDNs of one attribute
// each, a name of letters, digits and hyphens, and a value of letters, digits, '.', '-' and
// '_' only (nothing to escape, no spaces, no multi-valued RDN, no hex value). Most DNs of a
// directory are; their canonical form is the DN in lower case, without the parser.
bool isPlainDn(const std::string& dn) {
  size_t i = 0;
  while (i < dn.size()) {
    if (!isAsciiLetter(dn[i])) return false;
    while (i < dn.size() && (isAsciiLetter(dn[i]) || isAsciiDigit(dn[i]) || dn[i] == '-')) ++i;
    if (i == dn.size() || dn[i] != '=') return false;
    const size_t value = ++i;
    while (i < dn.size() && (isAsciiLetter(dn[i]) || isAsciiDigit(dn[i]) || dn[i] == '.' ||
                             dn[i] == '-' || dn[i] == '_')) {
      ++i;
    }
    if (i == value) return false;
    if (i == dn.size()) return true;
    if (dn[i] != ',' || ++i == dn.size()) return false;
  }
  return true;
}

}  // namespace

std::string canonicalDn(const std::string& dn) {
  if (isPlainDn(dn)) return toLower(dn);
  char* normal = nullptr;
  if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAP, &normal, LDAP_DN_FORMAT_LDAPV3) !=
          LDAP_SUCCESS ||
      normal == nullptr) {
    return toLower(dn);
  }
  std::string result = toLower(normal);
  ldap_memfree(normal);
  return result;
}

bool firstRdn(const std::string& dn, std::string* attribute, std::string* value) {
  // Names are read off every entry of a listing: a plain first RDN needs no parser.
  const std::string first = dn.substr(0, parentSeparator(dn));
  if (isPlainDn(first)) {
    const size_t equals = first.find('=');
    *attribute = toLower(first.substr(0, equals));
    *value = first.substr(equals + 1);
    return true;
  }
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS || parsed == nullptr) {
    return false;
  }
  bool found = false;
  LDAPRDN rdn = parsed[0];
  if (rdn != nullptr && rdn[0] != nullptr && rdn[1] == nullptr &&
      (rdn[0]->la_flags & LDAP_AVA_BINARY) == 0) {
    *attribute = toLower(std::string(rdn[0]->la_attr.bv_val, rdn[0]->la_attr.bv_len));
    *value = std::string(rdn[0]->la_value.bv_val, rdn[0]->la_value.bv_len);
    found = true;
  }
  ldap_dnfree(parsed);
  return found;
}

bool isDn(const std::string& text) {
  if (text.empty()) return true;
  LDAPDN parsed = nullptr;
  const int rc = ldap_str2dn(text.c_str(), &parsed, LDAP_DN_FORMAT_LDAP);
  if (parsed != nullptr) ldap_dnfree(parsed);
  return rc == LDAP_SUCCESS;
}

size_t parentSeparator(const std::string& dn) {
  bool quoted = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if ((c == ',' || c == ';') && !quoted) {
      return i;
    }
  }
  return std::string::npos;
}
