// A real OpenLDAP slapd for the directory tests and benchmarks, as a child process of the test.
//
// Each SlapdServer has a temporary folder of its own (/tmp/qor-slapd-XXXXXX: slapd.conf, an mdb
// database with a 4 GiB sparse map and dbnosync, the log, TLS files) and listens on 127.0.0.1
// only, on a free port. start() loads the test's LDIF with `slapadd -q` first (a tenth of the
// time of online adds), then starts slapd and returns once it answers an LDAP request. The
// schemas are core, cosine, inetorgperson and nis; the rfc2307bis and ad profiles use a copy of
// nis with posixGroup AUXILIARY, and ad adds the Active Directory classes and attributes (a
// domain root of class domainDNS among them) and a root DSE with supportedCapabilities
// 1.2.840.113556.1.4.800 and defaultNamingContext; SlapdOptions::samba adds sambaSID.
//
// Accounts: the root DN cn=admin,<suffix>; cn=reader,<suffix> reads everything except
// userPassword (the back end's service account); cn=writer,<suffix> (SlapdOptions::writer) may
// write everything; users may bind (anonymous "auth") and read. The fixture adds the reader and
// writer entries unless the LDIF holds them already (LdifGenerator writes the reader).
//
// No slapd outlives its SlapdServer: the destructor stops it (SIGTERM by its PID, SIGKILL after
// a bound), and slapd gets SIGKILL from the kernel when the thread that started it dies
// (PR_SET_PDEATHSIG), so a crashed or killed test leaves no server behind. Start it from the
// test's main thread. QOR_SLAPD_KEEP=1 in the environment keeps the folder for a post-mortem.
//
// Errors of start(), restart() and add() are thrown as SlapdError, whose text holds slapd's
// own output. Not safe for concurrent use; several instances may run side by side.
//
//   qor_test::LdifGenerator data({/*users*/});   // tests/support/ldif_generator.h
//   qor_test::SlapdOptions options;
//   options.ldif = data.ldif();
//   qor_test::SlapdServer slapd(options);
//   slapd.start();
//   ... slapd.url(), slapd.baseUrl(), slapd.readerDn(), slapd.readerPassword() ...
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/directory_profile.h"

namespace qor_test {

class SlapdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SlapdOptions {
  DirectorySchema schema = DirectorySchema::kRfc2307;
  std::string suffix = kTestSuffix;
  std::string ldif;                    // LDIF text loaded before the start
  std::vector<std::string> ldifFiles;  // LDIF files loaded after `ldif`
  bool writer = false;                 // cn=writer,<suffix> with write rights on everything
  bool anonymousRead = false;          // anonymous may read (default: bind only)
  // Samba's account SIDs: the text attribute sambaSID and the auxiliary classes sambaSamAccount
  // (users) and sambaGroupMapping (groups) that may hold it, in any profile.
  bool samba = false;
  // slapd's `sizelimit`. slapd's own default is 500 and caps paged searches too; a server that
  // forces paging: "size.soft=500 size.prtotal=unlimited" (unpaged searches end with result 4).
  std::string sizeLimit = "unlimited";
  bool tls = false;                   // a CA and a server certificate for 127.0.0.1: ldaps://
                                      // on a second port, StartTLS on ldap://
  // slapd's TLSCipherSuite, a GnuTLS priority string ("NORMAL:-VERS-TLS1.3" keeps TLS 1.2,
  // where each LDAP message travels in a TLS record of its own); empty: slapd's default.
  std::string tlsCipherSuite;
  int idleTimeoutSeconds = 0;         // slapd drops idle connections after this (0: never)
  // from: dynlist (memberOf computed, nested), memberof, unique (uidNumber unique among
  // posixAccount entries, gidNumber among posixGroup entries), ppolicy (the password policy
  // passwordPolicyDn() for every entry: pwdMustChange TRUE, so an entry with pwdReset TRUE may
  // bind only to change its password, and a client that asks is told so)
  std::vector<std::string> overlays;
  // More attributes of that default policy (pwdLockout, pwdMaxFailure, pwdMaxAge,
  // pwdGraceAuthnLimit, pwdExpireWarning, pwdMinLength, pwdInHistory ...), in this order.
  std::vector<std::pair<std::string, std::string>> passwordPolicy;
  bool logConnections = false;        // slapd logs every connection and operation ("-d stats")
  std::string extraConfig;            // lines added at the end of the database section
  int startTimeoutMs = 15000;         // bound for slapadd + start until the first answer
  // One half of a replicating pair (slapd_pair.h): its serverID (1 or 2), syncprov, and a
  // consumer of the other half on 127.0.0.1:peerPort that binds as the root DN. 0: alone.
  int serverId = 0;
  int peerPort = 0;
  int stopTimeoutMs = 5000;           // SIGTERM to SIGKILL
};

class SlapdServer {
 public:
  explicit SlapdServer(SlapdOptions options = SlapdOptions());
  ~SlapdServer();  // stops slapd, removes the folder
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Makes the folder, configuration and certificates, loads the LDIF, starts slapd on a free
  // port and waits until it answers a root DSE search. REQUIRES: not started yet.
  void start();
  // SIGTERM (and SIGCONT, in case it is paused), then SIGKILL after stopTimeoutMs; waits for
  // the process. Does nothing when it is not running. The data and the port stay for restart().
  void stop();
  // stop(), then the same server again on the same port(s) and data. REQUIRES: started once.
  void restart();
  // SIGSTOP / SIGCONT: while paused the kernel still accepts connections on the port, but
  // nothing answers them (a server that hangs).
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  int ldapsPort() const { return ldapsPort_; }  // 0 without TLS
  std::string url() const;                      // ldap://127.0.0.1:PORT
  std::string baseUrl() const;                  // ldap://127.0.0.1:PORT/<suffix>
  std::string ldapsUrl() const;                 // ldaps://127.0.0.1:PORT; empty without TLS
  const std::string& suffix() const { return options_.suffix; }
  const SlapdOptions& options() const { return options_; }

  std::string rootDn() const { return qor_test::rootDn(options_.suffix); }
  std::string rootPassword() const { return kRootPassword; }
  std::string readerDn() const { return qor_test::readerDn(options_.suffix); }
  std::string readerPassword() const { return kReaderPassword; }
  std::string writerDn() const { return qor_test::writerDn(options_.suffix); }
  std::string writerPassword() const { return kWriterPassword; }
  // The default password policy of the ppolicy overlay: cn=default,ou=policies,<suffix>.
  std::string passwordPolicyDn() const;

  // TLS: the CA that signed the server's certificate (give it to clients, e.g. LDAPTLS_CACERT),
  // and another CA that did not (for the refusal test). Empty without TLS.
  std::string caFile() const;
  std::string untrustedCaFile() const;

  const std::string& folder() const { return folder_; }
  std::string log() const;  // everything slapadd and slapd printed so far
  // Connections slapd accepted so far, its own start-up probes included. REQUIRES:
  // SlapdOptions::logConnections.
  int connectionsAccepted() const;

  // Adds entries online (ldapadd as the root DN); throws SlapdError with ldapadd's output.
  void add(const std::string& ldif);
  // Runs `tool` (ldapsearch, ldapwhoami, ldapmodify, ...) against this server: "-x -H url" come
  // first, then `args`. Bound to `timeoutMs`.
  ProcessResult runTool(const std::string& tool, const std::vector<std::string>& args,
                        const RunOptions& options = RunOptions()) const;

 private:
  friend class SlapdPair;
  // The folder with its database folder, certificates and configuration.
  void prepare();
  void writeConfiguration();
  void makeCertificates();
  void load();
  // The contextCSN of a pair's first half, after its load: slapadd -q leaves none.
  void writeContextCsn();
  // The database of `other`, copied byte for byte (neither may be running).
  void copyDatabaseOf(const SlapdServer& other);
  bool launch(bool newPorts, std::string* failure);
  [[noreturn]] void fail(const std::string& what) const;

  SlapdOptions options_;
  std::string folder_;
  pid_t pid_ = 0;
  int port_ = 0;
  int ldapsPort_ = 0;
  bool paused_ = false;
};

// A port on 127.0.0.1 that refuses connections (bound, never listening, so nobody else takes it
// meanwhile): the first URL of a failover list that is down.
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int port() const { return port_; }
  std::string url() const;  // ldap://127.0.0.1:PORT

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener on 127.0.0.1 that the kernel completes connections for but that never reads or
// answers: a server that accepts and hangs, without a slapd to pause.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url() const;  // ldap://127.0.0.1:PORT

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qor_test
