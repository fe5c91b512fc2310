// The connection over libldap: connect, TLS, failover between the servers of the list, the
// service login's and users' binds; and what the files that speak to libldap share.
#include "directory/ldap_connection.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "directory/idle_socket.h"
#include "directory/ldap_calls.h"
#include "framework/base/string_util.h"

namespace ldap_calls {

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

namespace {

bool isLoopback(const std::string& host) {
  if (toLower(host) == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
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

}  // namespace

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

bool closedByServer(LDAP* handle) {
  int fd = -1;
  return ldap_get_option(handle, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || idleSocketClosed(fd);
}

}  // namespace ldap_calls

using ldap_calls::closedByServer;
using ldap_calls::diagnostic;
using ldap_calls::describe;
using ldap_calls::Message;
using ldap_calls::refuseClearSecret;
using ldap_calls::SigpipeBlock;
using ldap_calls::socketFailure;
using ldap_calls::statusOf;
using ldap_calls::timevalOf;

namespace {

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
