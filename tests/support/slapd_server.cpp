/*
 * Runs a real slapd for a test out of a temporary folder that holds its configuration,
 * certificates, database and log. start() prepares the folder, loads the LDIF offline with slapadd
 * and launches the server as a child process, waiting until it answers a search; SlapdPair runs
 * the same steps one by one. The folder path, the ports, the process id and the paused flag are
 * the state that the later calls rely on, so loading needs a prepared folder and restarting needs
 * a port already chosen. Failures of the fixture are thrown as SlapdError, mostly through fail(),
 * which adds the end of the log. Two small socket holders at the end imitate a server that refuses
 * connections and one that accepts but stays mute.
 */
#include "tests/support/slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/ldif_generator.h"
#include "tests/support/monotonic_clock.h"

// POSIX leaves the declaration to the program; serverEnvironment() reads the variables from here.
extern char** environ;

namespace qor_test {
namespace {

// Debian's locations. The generated slapd.conf names them, so slapadd and slapd both depend on
// them.
constexpr char kSchemaDir[] = "/etc/ldap/schema";
constexpr char kModuleDir[] = "/usr/lib/ldap";

// A file that cannot be opened reads as empty text. log() relies on this before anything has been
// logged, and writeConfiguration() notices a missing nis.schema through it.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the state is tested, so that an error in flushing the last bytes, such as a full
  // disk, counts as a failure.
  out.close();
  return static_cast<bool>(out);
}

std::string lower(std::string text) {
  // tolower() is undefined for negative values, which a plain char holds for UTF-8 bytes; hence
  // the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A socket on 127.0.0.1 with a port the kernel chose; -1 on failure.
int boundSocket(int* port) {
  // Close-on-exec keeps a child started meanwhile from inheriting the socket and holding the port.
  // The socket is bound but does not listen; SilentListener adds that step itself.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago. slapd binds it a few milliseconds later; when something
// else took it meanwhile, launch() sees slapd's "errno=98" and start() tries another.
int freePort() {
  int port = 0;
  const int fd = boundSocket(&port);
  if (fd < 0) return 0;
  // Closing gives the port back so that slapd can bind it; 0 stands for no port.
  close(fd);
  return port;
}

// One anonymous root DSE search with short bounds: the server is up when it answers.
bool answers(const std::string& url) {
  LDAP* ld = nullptr;
  // This only sets up the handle. The connection is made by the search below, which fails quickly
  // while nothing listens yet.
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || ld == nullptr) return false;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval network{0, 500000};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
  timeval operation{2, 0};
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
  // The name "1.1" asks for no attributes, so the reply is as small as it can be. It sits in a
  // writable array because the API takes char pointers that are not const.
  char noAttributes[] = "1.1";
  char* attributes[] = {noAttributes, nullptr};
  LDAPMessage* reply = nullptr;
  const int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                   nullptr, nullptr, &operation, 1, &reply);
  // A reply can be present even when the search returned an error, so it is freed whatever rc
  // says.
  if (reply != nullptr) ldap_msgfree(reply);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc == LDAP_SUCCESS;
}

// Variables that must not reach slapd and the LDAP tools: the account wrappers and the
// sanitizer runtime of a test are for the test's own process.
const std::vector<std::string> kNotForServers = {
    "LD_PRELOAD",        "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP",      "NSS_WRAPPER_HOSTNAME",
    "NSS_WRAPPER_HOSTS", "PAM_WRAPPER",        "PAM_WRAPPER_SERVICE_DIR"};

// Names are compared whole: "LD_PRELOAD=/x.so" is cut to "LD_PRELOAD" and dropped, while
// "LD_PRELOAD_X=1" would stay.
std::vector<std::string> serverEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(kNotForServers.begin(), kNotForServers.end(), name) == kNotForServers.end()) {
      env.push_back(entry);
    }
  }
  return env;
}

// Options for the programs that prepare a server: a time limit, and the same variables removed
// that serverEnvironment() keeps from slapd.
RunOptions quiet(int timeoutMs) {
  RunOptions o;
  o.timeoutMs = timeoutMs;
  o.unsetEnv = kNotForServers;
  return o;
}

// The Active Directory attributes and classes that LDAP clients read (OIDs from OpenLDAP's
// experimental arc; clients match them by name). memberOf is stored data here, as slapadd fills
// no back links.
std::string adSchema() {
  const char* attributes[][2] = {
      {"sAMAccountName",
       "EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
       "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE"},
      {"objectSid", "EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE"},
      {"objectGUID", "EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE"},
      {"userPrincipalName",
       "EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE"},
      {"groupType", "EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE"},
      {"userAccountControl",
       "EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE"},
      {"primaryGroupID", "EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE"},
      {"memberOf", "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12"},
      {"supportedCapabilities",
       "EQUALITY objectIdentifierMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.38"},
      {"defaultNamingContext",
       "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE"},
  };
  std::string text;
  // The counter gives each attribute its own OID in list order: sAMAccountName ends in .90.1,
  // objectSid in .90.2. Two definitions with one OID would be refused.
  int n = 0;
  for (const auto& a : attributes) {
    text += "attributetype ( 1.3.6.1.4.1.4203.666.11.90." + std::to_string(++n) + " NAME '" + a[0] +
            "' " + a[1] + " )\n";
  }
  // The classes come after the attributes they name. They also use displayName and the class
  // domain, so this text has to be included after the cosine and inetorgperson schemas.
  text +=
      "objectclass ( 1.3.6.1.4.1.4203.666.11.91.1 NAME 'user' SUP organizationalPerson STRUCTURAL\n"
      "  MAY ( sAMAccountName $ objectSid $ objectGUID $ userPrincipalName $ userAccountControl $\n"
      "        memberOf $ primaryGroupID $ mail $ displayName ) )\n"
      "objectclass ( 1.3.6.1.4.1.4203.666.11.91.2 NAME 'group' SUP top STRUCTURAL MUST cn\n"
      "  MAY ( sAMAccountName $ objectSid $ objectGUID $ groupType $ member $ memberOf $\n"
      "        description ) )\n"
      "objectclass ( 1.3.6.1.4.1.4203.666.11.91.3 NAME 'domainDNS' SUP domain STRUCTURAL\n"
      "  MAY ( objectSid $ objectGUID ) )\n";
  return text;
}

// sambaSID as a Samba domain keeps it on accounts and group mappings (OIDs from OpenLDAP's
// experimental arc; clients match them by name).
std::string sambaSchema() {
  // Both classes are auxiliary, so an account or group keeps its structural class and gains the
  // SID beside it.
  return "attributetype ( 1.3.6.1.4.1.4203.666.11.92.1 NAME 'sambaSID'\n"
         "  EQUALITY caseIgnoreIA5Match SYNTAX 1.3.6.1.4.1.1466.115.121.1.26{64} SINGLE-VALUE )\n"
         "objectclass ( 1.3.6.1.4.1.4203.666.11.93.1 NAME 'sambaSamAccount' SUP top AUXILIARY\n"
         "  MAY sambaSID )\n"
         "objectclass ( 1.3.6.1.4.1.4203.666.11.93.2 NAME 'sambaGroupMapping' SUP top AUXILIARY\n"
         "  MAY sambaSID )\n";
}

// nis.schema with posixGroup AUXILIARY, so a group can be groupOfNames + posixGroup (RFC 2307bis);
// empty when the class is not where Debian's file has it.
std::string nisBisSchema(const std::string& nis) {
  const size_t name = nis.find("NAME 'posixGroup'");
  if (name == std::string::npos) return "";
  const size_t structural = nis.find("STRUCTURAL", name);
  const size_t next = nis.find("objectclass", name);
  // The STRUCTURAL found must lie before the next objectclass; otherwise it belongs to another
  // class, and the replacement would change that one instead.
  if (structural == std::string::npos || (next != std::string::npos && next < structural)) {
    return "";
  }
  std::string patched = nis;
  patched.replace(structural, std::strlen("STRUCTURAL"), "AUXILIARY");
  return patched;
}

// The first argument must already be in lower case; the DN is lowered here. The comparison takes
// the whole line with its newline, so "cn=reader,dc=example" does not match an entry
// "cn=reader,dc=example,dc=org". The first line of the text has no newline before it and is tested
// separately.
bool holdsEntry(const std::string& lowerLdif, const std::string& dn) {
  const std::string line = "dn: " + lower(dn) + "\n";
  return lowerLdif.compare(0, line.size(), line) == 0 ||
         lowerLdif.find("\n" + line) != std::string::npos;
}

// The ppolicy overlay's default policy: a password that an administrator reset must be changed.
std::string defaultPasswordPolicy(const std::string& policyDn,
                                  const std::vector<std::pair<std::string, std::string>>& more) {
  // pwdPolicy is an auxiliary class, so organizationalRole supplies the structural class and the
  // cn that names the entry.
  LdifEntry policy(policyDn);
  policy.add("objectClass", "organizationalRole")
      .add("objectClass", "pwdPolicy")
      .add("cn", "default")
      .add("pwdAttribute", "userPassword")
      .add("pwdMustChange", "TRUE")
      .add("pwdAllowUserChange", "TRUE");
  for (const auto& [attribute, value] : more) policy.add(attribute, value);
  return policy.text();
}

}  // namespace

// --- SlapdServer ---

SlapdServer::SlapdServer(SlapdOptions options) : options_(std::move(options)) {}

// The server is stopped before its files go. Setting QOR_SLAPD_KEEP to anything, even an empty
// value, leaves the folder for inspection. Errors of the removal are swallowed, since a destructor
// must not throw.
SlapdServer::~SlapdServer() {
  stop();
  if (!folder_.empty() && std::getenv("QOR_SLAPD_KEEP") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// Follows the current port: a launch with new ports changes it, a restart does not.
std::string SlapdServer::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
std::string SlapdServer::baseUrl() const { return url() + "/" + options_.suffix; }
std::string SlapdServer::ldapsUrl() const {
  return ldapsPort_ == 0 ? "" : "ldaps://127.0.0.1:" + std::to_string(ldapsPort_);
}
std::string SlapdServer::caFile() const { return options_.tls ? folder_ + "/tls/ca.pem" : ""; }
// The certificate of a CA that did not sign the server's, for clients that are expected to reject
// the connection.
std::string SlapdServer::untrustedCaFile() const {
  return options_.tls ? folder_ + "/tls/untrusted-ca.pem" : "";
}
// The file is appended to by slapadd, slapmodify and each launch, so it covers the whole life of
// the fixture.
std::string SlapdServer::log() const { return readText(folder_ + "/slapd.log"); }
std::string SlapdServer::passwordPolicyDn() const { return "cn=default,ou=policies," + suffix(); }

// slapd writes ACCEPT lines at the "stats" log level, so the count needs logConnections or
// QOR_SLAPD_DEBUG=stats. It includes the connections launch() makes to see whether the server is
// up, and goes on across restarts: compare the counts before and after a step.
int SlapdServer::connectionsAccepted() const {
  const std::string text = log();
  int n = 0;
  for (size_t at = text.find(" ACCEPT from "); at != std::string::npos;
       at = text.find(" ACCEPT from ", at + 1)) {
    ++n;
  }
  return n;
}

void SlapdServer::fail(const std::string& what) const {
  std::string text = "slapd fixture: " + what;
  if (!folder_.empty()) {
    std::string output = log();
    // Keeps the last 8000 bytes, where the reason for a failure usually stands.
    if (output.size() > 8000) output = "..." + output.substr(output.size() - 8000);
    text += "\n--- slapd output (" + folder_ + "/slapd.log) ---\n" + output;
  }
  throw SlapdError(text);
}

void SlapdServer::prepare() {
  // A folder already set marks a prepared server; a second one would orphan the first.
  if (!folder_.empty()) fail("start() called twice");
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qor-slapd-XXXXXX";
  // mkdtemp() writes the final name over the X characters in place, so it gets the string's own
  // buffer, and the folder is open to this user alone.
  if (mkdtemp(&pattern[0]) == nullptr) fail(std::string("mkdtemp: ") + std::strerror(errno));
  folder_ = pattern;
  // slapd does not create its database directory; slapadd would fail without it.
  if (mkdir((folder_ + "/db").c_str(), 0700) != 0) fail("cannot make " + folder_ + "/db");
  if (options_.tls) makeCertificates();
  writeConfiguration();
}

void SlapdServer::start() {
  prepare();
  const long long began = nowMs();
  load();
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // False means that another process took the port, and the next try draws a new one. Other
    // failures throw out of launch(). The database is loaded once, before the loop, and serves all
    // tries.
    if (launch(true, &failure)) return;
  }
  fail("no free port after 5 tries (" + failure + ") in " + std::to_string(nowMs() - began) +
       " ms");
}

void SlapdServer::makeCertificates() {
  const std::string dir = folder_ + "/tls";
  if (mkdir(dir.c_str(), 0700) != 0) fail("cannot make " + dir);
  // EC keys: RSA key generation alone would cost more than the rest of a start.
  const std::vector<std::string> ec = {
      "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"};
  // Puts the shared arguments in front: "openssl req -x509", then the key options at position 3,
  // then what the caller passed.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"openssl", "req", "-x509"});
    args.insert(args.begin() + 3, ec.begin(), ec.end());
    const ProcessResult r = runProcess(args, quiet(options_.startTimeoutMs));
    if (r.status != 0) fail("openssl failed: " + r.describe());
  };
  // Two self-signed CAs made alike; the server certificate below is signed with the key of the
  // first.
  for (const char* ca : {"ca", "untrusted-ca"}) {
    run({"-subj", std::string("/CN=QOR test ") + ca, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir + "/" + ca + ".key",
         "-out", dir + "/" + ca + ".pem"});
  }
  run({"-subj", "/CN=127.0.0.1", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext", "extendedKeyUsage=serverAuth",
       "-addext", "basicConstraints=critical,CA:FALSE", "-keyout", dir + "/server.key", "-out",
       dir + "/server.pem"});
}

// Builds slapd.conf as one string and writes it whole, so it can be called again when a port
// becomes known, as SlapdPair does. The order counts: schemas and modules come before whatever
// uses them, global settings before the database line, and each overlay's settings right after its
// overlay line.
void SlapdServer::writeConfiguration() {
  const std::string& s = options_.suffix;
  const std::string schema = kSchemaDir;
  std::string c;
  c += "include " + schema + "/core.schema\n";
  c += "include " + schema + "/cosine.schema\n";
  c += "include " + schema + "/inetorgperson.schema\n";
  if (options_.schema == DirectorySchema::kRfc2307) {
    c += "include " + schema + "/nis.schema\n";
  } else {
    // In the other schemas a group is a groupOfNames that also carries posixGroup. An entry has
    // one structural class, so posixGroup has to become auxiliary.
    const std::string patched = nisBisSchema(readText(schema + "/nis.schema"));
    if (patched.empty()) fail("no posixGroup class to patch in " + schema + "/nis.schema");
    if (!writeText(folder_ + "/nis-bis.schema", patched)) fail("cannot write nis-bis.schema");
    c += "include " + folder_ + "/nis-bis.schema\n";
  }
  if (options_.schema == DirectorySchema::kAd) {
    if (!writeText(folder_ + "/ad.schema", adSchema()) ||
        !writeText(folder_ + "/rootdse.ldif",
                   "dn:\nsupportedCapabilities: 1.2.840.113556.1.4.800\ndefaultNamingContext: " +
                       s + "\n")) {
      fail("cannot write the AD schema");
    }
    c += "include " + folder_ + "/ad.schema\n";
    // Must follow the include of ad.schema: slapd parses this entry while reading the
    // configuration, and the attributes in it are defined there.
    c += "rootDSE " + folder_ + "/rootdse.ldif\n";
  }
  if (options_.samba) {
    if (!writeText(folder_ + "/samba.schema", sambaSchema())) fail("cannot write samba.schema");
    c += "include " + folder_ + "/samba.schema\n";
  }
  for (const std::string& o : options_.overlays) {
    // dyngroup.schema defines groupOfURLs and memberURL, which the dynlist settings further down
    // refer to.
    if (o == "dynlist") c += "include " + schema + "/dyngroup.schema\n";
    if (o != "dynlist" && o != "memberof" && o != "unique" && o != "ppolicy") {
      fail("unknown overlay " + o);
    }
  }
  // A server id of 0 means a server on its own, without syncprov, serverID or a consumer.
  const bool replicated = options_.serverId != 0;
  c += std::string("modulepath ") + kModuleDir + "\nmoduleload back_mdb\n";
  if (replicated) c += "moduleload syncprov\n";
  for (const std::string& o : options_.overlays) c += "moduleload " + o + "\n";
  c += "pidfile " + folder_ + "/slapd.pid\n";
  c += "argsfile " + folder_ + "/slapd.args\n";
  c += "sizelimit " + options_.sizeLimit + "\n";
  if (replicated) c += "serverID " + std::to_string(options_.serverId) + "\n";
  if (options_.tls) {
    c += "TLSCACertificateFile " + folder_ + "/tls/ca.pem\n";
    c += "TLSCertificateFile " + folder_ + "/tls/server.pem\n";
    c += "TLSCertificateKeyFile " + folder_ + "/tls/server.key\n";
    if (!options_.tlsCipherSuite.empty()) c += "TLSCipherSuite " + options_.tlsCipherSuite + "\n";
  }
  if (options_.idleTimeoutSeconds > 0) {
    c += "idletimeout " + std::to_string(options_.idleTimeoutSeconds) + "\n";
  }
  // The root DSE and the schema stay readable to anyone, as on any server: clients read them
  // before they bind (namingContexts, supportedCapabilities).
  c += "access to dn.base=\"\" by * read\n";
  c += "access to dn.base=\"cn=Subschema\" by * read\n";
  // From here on the directives belong to this database; what applies to the whole server has to
  // stand above.
  c += "database mdb\n";
  c += "maxsize 4294967296\n";  // mdb's default map is 10 MiB: too small for 10,000 users
  c += "suffix \"" + s + "\"\n";
  c += "rootdn \"" + rootDn() + "\"\n";
  c += "rootpw " + sshaPassword(kRootPassword, 0x51a9d) + "\n";
  c += "dbnosync\n";  // no fsync per write: online adds four times faster, nothing to lose
  c += "directory " + folder_ + "/db\n";
  c += "index objectClass eq\n";
  c += "index uid,cn eq,sub\n";
  // The member attributes Debian's own slapd configuration indexes: no uniqueMember, which a
  // directory without groupOfUniqueNames has no reason to index, so a client that asks for it
  // anyway makes the server read every group (as it would on such a server).
  c += "index uidNumber,gidNumber,memberUid,member eq\n";
  if (options_.schema == DirectorySchema::kAd) {
    c += "index sAMAccountName eq,sub\nindex objectSid,memberOf eq\n";
  }
  if (replicated) {
    // The consumer binds as the root DN, which no ACL or size limit restricts, so it always
    // gets everything. No syncrepl timeout: with one, every stop of the other half waited it
    // out in the consumer.
    char rid[16];
    // The rid is the id of the other half: server 1 gets 002 and server 2 gets 001.
    std::snprintf(rid, sizeof rid, "%03d", 3 - options_.serverId);
    c += "index entryCSN,entryUUID eq\n";
    c += std::string("syncrepl rid=") + rid + " provider=ldap://127.0.0.1:" +
         std::to_string(options_.peerPort) + " bindmethod=simple\n";
    // Lines that begin with a space continue the directive above, so nothing may be put between
    // these pieces.
    c += "  binddn=\"" + rootDn() + "\" credentials=\"" + kRootPassword + "\"\n";
    c += "  searchbase=\"" + s + "\" scope=sub attrs=\"*,+\" schemachecking=off\n";
    c += "  type=refreshAndPersist retry=\"1 +\" network-timeout=2\n";
    // Without this, a database with a consumer is a read-only copy that refuses clients' writes.
    // It has to come after the syncrepl directive.
    c += "multiprovider on\n";
  }
  const std::string writer =
      options_.writer ? "  by dn.exact=\"" + writerDn() + "\" write\n" : std::string();
  // slapd uses the first access rule that matches, so this one must precede "access to *", or
  // ordinary users could read password hashes. "auth" lets a bind check the password without
  // revealing it. Inside a rule the first matching "by" decides as well, hence the writer in
  // front.
  c += "access to attrs=userPassword\n" + writer +
       "  by self write\n  by anonymous auth\n  by * none\n";
  c += "access to *\n" + writer + "  by users read\n" +
       (options_.anonymousRead ? "  by * read\n" : "  by anonymous auth\n");
  if (replicated) {  // nearest the database, so that the writes of other overlays replicate
    c += "overlay syncprov\nsyncprov-checkpoint 100 1\nsyncprov-sessionlog 10000\n";
  }
  for (const std::string& o : options_.overlays) {
    c += "overlay " + o + "\n";
    if (o == "dynlist")
      c += "dynlist-attrset groupOfURLs memberURL member+memberOf@groupOfNames*\n";
    if (o == "memberof") c += "memberof-refint TRUE\n";
    if (o == "ppolicy") {
      // A locked account's bind is told so (Account locked) instead of invalid credentials.
      c += "ppolicy_default \"" + passwordPolicyDn() + "\"\nppolicy_use_lockout\n";
    }
    // POSIX ids unique among users and among groups (a user's gidNumber names its group).
    if (o == "unique") {
      c += "unique_uri \"ldap:///?uidNumber?sub?(objectClass=posixAccount)\"\n";
      c += "unique_uri \"ldap:///?gidNumber?sub?(objectClass=posixGroup)\"\n";
    }
  }
  // Placed last, so the test's lines land in the database section, after the last overlay if there
  // is one.
  if (!options_.extraConfig.empty()) c += options_.extraConfig + "\n";
  if (!writeText(folder_ + "/slapd.conf", c)) fail("cannot write slapd.conf");
}

void SlapdServer::load() {
  std::string text = options_.ldif;
  for (const std::string& file : options_.ldifFiles) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read LDIF file " + file);
    // LDIF separates entries by an empty line; this keeps the last entry of one source apart from
    // the first of the next.
    if (!text.empty()) text += "\n";
    text += readText(file);
  }
  std::string own;
  // Without any LDIF from the test, the suffix entry itself is made up. For "dc=example,dc=org"
  // the first part is "dc=example", which gives the classes dcObject and organization, dc
  // "example" and o "example"; for "o=Test" there is just organization with o "Test".
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    const std::string first = options_.suffix.substr(0, options_.suffix.find(','));
    const std::string attribute = lower(first.substr(0, first.find('=')));
    const std::string value = first.substr(first.find('=') + 1);
    LdifEntry suffix(options_.suffix);
    if (attribute == "dc") suffix.add("objectClass", "dcObject");
    suffix.add("objectClass", "organization");
    if (attribute == "dc") suffix.add("dc", value);
    suffix.add("o", value);
    own += suffix.text();
  }
  const std::string lowered = lower(text);
  const auto account = [&](const std::string& dn, const char* cn, const char* password) {
    // An account that the test's LDIF defines itself is left as the test wrote it; a second entry
    // with the same DN would make slapadd fail.
    if (holdsEntry(lowered, dn)) return;
    own += LdifEntry(dn)
               .add("objectClass", "organizationalRole")
               .add("objectClass", "simpleSecurityObject")
               .add("cn", cn)
               .add("userPassword", sshaPassword(password, 0x5eed))
               .text();
  };
  account(readerDn(), "reader", kReaderPassword);
  if (options_.writer) account(writerDn(), "writer", kWriterPassword);
  if (std::find(options_.overlays.begin(), options_.overlays.end(), "ppolicy") !=
      options_.overlays.end()) {
    const std::string policy = passwordPolicyDn();
    // The part after the first comma, "ou=policies," and the suffix. slapadd needs a parent before
    // its child, so the container is added ahead of the policy.
    const std::string container = policy.substr(policy.find(',') + 1);
    if (!holdsEntry(lowered, container)) {
      own += LdifEntry(container)
                 .add("objectClass", "organizationalUnit")
                 .add("ou", "policies")
                 .text();
    }
    if (!holdsEntry(lowered, policy)) own += defaultPasswordPolicy(policy, options_.passwordPolicy);
  }
  // Ends the last line if needed; the newline added next then forms the empty line before the
  // fixture's own entries.
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += "\n" + own;
  const std::string path = folder_ + "/load.ldif";
  if (!writeText(path, text)) fail("cannot write " + path);
  std::vector<std::string> slapadd = {"slapadd", "-q", "-f", folder_ + "/slapd.conf", "-l", path};
  // A pair's entries carry the entryCSNs of this server.
  if (options_.serverId != 0) slapadd.insert(slapadd.end(), {"-S", std::to_string(options_.serverId)});
  const ProcessResult r = runProcess(slapadd, quiet(options_.startTimeoutMs));
  // Logged before the status is examined, so that fail() can show what slapadd said.
  std::ofstream(folder_ + "/slapd.log", std::ios::app) << r.out << r.err;
  if (r.status != 0) fail("slapadd of the test's LDIF failed (" + r.describe() + ")");
}

// slapadd -q -w crashed on some inputs (2.5.13: a double free in mdb_tool_entry_close), so one
// slapmodify -w sets it; the value given is replaced by that modify's own CSN, the newest.
void SlapdServer::writeContextCsn() {
  // No -l is given, so slapmodify reads the change from standard input. It works on the database
  // files directly: load() must have run, and slapd must not be running yet.
  RunOptions o = quiet(options_.startTimeoutMs);
  o.input = "dn: " + options_.suffix +
            "\nchangetype: modify\nreplace: contextCSN\ncontextCSN: "
            "19700101000000.000000Z#000000#001#000000\n";
  const ProcessResult r =
      runProcess({"slapmodify", "-S", std::to_string(options_.serverId), "-w", "-f",
                  folder_ + "/slapd.conf"},
                 o);
  std::ofstream(folder_ + "/slapd.log", std::ios::app) << r.out << r.err;
  if (r.status != 0) fail("slapmodify of the contextCSN failed (" + r.describe() + ")");
}

void SlapdServer::copyDatabaseOf(const SlapdServer& other) {
  // The map is 4 GiB and sparse: a plain copy would write all of it.
  const ProcessResult r =
      runProcess({"cp", "--sparse=always", other.folder() + "/db/data.mdb", folder_ + "/db/"},
                 quiet(options_.startTimeoutMs));
  // The source's slapd must not be running, or the copy could catch the file halfway through a
  // write. The db folder made by prepare() receives it in place of a load().
  if (r.status != 0) fail("cannot copy the database of " + other.folder() + ": " + r.describe());
}

// Starts slapd and waits until it answers. It returns false in one case, a port that is taken,
// with the reason in *failure, so that callers can retry; other failures throw. With newPorts
// false it keeps the current ports, which a restart and a pair's configurations depend on.
bool SlapdServer::launch(bool newPorts, std::string* failure) {
  if (newPorts) {
    port_ = freePort();
    if (options_.tls) {
      do {
        ldapsPort_ = freePort();
      } while (ldapsPort_ == port_);
    }
    if (port_ == 0 || (options_.tls && ldapsPort_ == 0)) fail("no free port on 127.0.0.1");
  }
  std::string listen = url() + "/";
  if (options_.tls) listen += " " + ldapsUrl() + "/";

  const std::string logPath = folder_ + "/slapd.log";
  const int logFd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) fail("cannot open " + logPath);
  struct stat st {};
  fstat(logFd, &st);
  // Marks where this launch's output begins. The log is shared, and an "errno=98" left by an
  // earlier try would otherwise be taken for a new one.
  const off_t logStart = st.st_size;
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const std::string slapd = findProgram("slapd");
  if (slapd.empty()) fail("slapd is not installed (scripts/setup installs it)");
  // -d: stay in the foreground as our child (no detaching), errors on stderr into the log; with
  // "stats" every connection and operation too (logConnections, or QOR_SLAPD_DEBUG=stats to see
  // what a client asks).
  const char* debug = std::getenv("QOR_SLAPD_DEBUG");
  const std::string level = options_.logConnections          ? "stats"
                            : debug != nullptr && *debug != '\0' ? debug
                                                                : "0";
  std::vector<std::string> args = {slapd, "-d", level, "-f", folder_ + "/slapd.conf", "-h",
                                   listen};
  // Prepared before fork(): in a child of a program with threads, allocating memory could hang on
  // a lock that another thread held. The pointer lists refer into args and env, which must stay
  // unchanged until execve().
  std::vector<std::string> env = serverEnvironment();
  std::vector<char*> argp, envp;
  for (std::string& a : args) argp.push_back(&a[0]);
  argp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  const long long began = nowMs();
  const pid_t pid = fork();
  if (pid == 0) {
    // Dies with the thread that started it: no server survives a crashed or killed test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork() and prctl(), no death signal will ever come; the changed
    // parent id reveals it.
    if (getppid() != parent) _exit(1);
    // The copies made by dup2() stay open across execve(), while the originals close there.
    dup2(nullFd, STDIN_FILENO);
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    execve(argp[0], argp.data(), envp.data());
    // Reached when execve() failed. _exit() skips the test program's exit handlers and buffered
    // output, which belong to the parent; the loop below then reports status 127.
    _exit(127);
  }
  close(logFd);
  if (nullFd >= 0) close(nullFd);
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  // Recorded before the waiting starts, so that stop() and the destructor can end the process if
  // something below throws.
  pid_ = pid;
  paused_ = false;

  while (nowMs() - began < options_.startTimeoutMs) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The process has been reaped, and its id may be given to another one; clearing it keeps
      // stop() from signalling a stranger.
      pid_ = 0;
      const std::string output = log().substr(static_cast<size_t>(logStart));
      if (output.find("errno=98") != std::string::npos ||
          output.find("Address already in use") != std::string::npos) {
        *failure = "port taken";
        return false;
      }
      fail("slapd exited at start (" +
           (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status))) +
           ")");
    }
    if (answers(url())) return true;
    sleepMs(2);
  }
  // Stopped first, so that the error shows the complete log and no server is left behind.
  stop();
  fail("slapd did not answer within " + std::to_string(options_.startTimeoutMs) + " ms");
}

// Asks slapd to finish in order and kills it once stopTimeoutMs has passed; either way the process
// is gone on return. The port, folder and database remain, which is what restart() builds on. Does
// nothing when no server runs.
void SlapdServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (paused_) kill(pid_, SIGCONT);  // a stopped process acts on SIGTERM only once continued
  const long long began = nowMs();
  int status = 0;
  bool reaped = false;
  while (nowMs() - began < options_.stopTimeoutMs) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    sleepMs(1);
  }
  if (!reaped) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be refused, so this wait may block; it is repeated when a signal interrupts
    // it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = 0;
  paused_ = false;
}

// Starts again on the same port with the same configuration file and database, so URLs handed out
// earlier stay valid.
void SlapdServer::restart() {
  if (folder_.empty() || port_ == 0) fail("restart() before start()");
  stop();
  std::string failure;
  // The port was ours a moment ago; give whoever took it meanwhile a second to let go.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (launch(false, &failure)) return;
    sleepMs(50);
  }
  fail("cannot listen on port " + std::to_string(port_) + " again: " + failure);
}

// A stopped slapd keeps its sockets: the kernel still completes new connections, but requests get
// no answer. Clients see a server that hangs, not one that refuses.
void SlapdServer::pause() {
  if (pid_ <= 0) fail("pause() of a server that is not running");
  if (paused_) return;
  kill(pid_, SIGSTOP);
  int status = 0;
  // Waits until the stop has taken effect, so that no request is served after pause() returns.
  // WUNTRACED makes waitpid() report a stop as well as an exit.
  if (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
    pid_ = 0;
    fail("slapd exited instead of stopping");
  }
  paused_ = true;
}

void SlapdServer::resume() {
  if (pid_ <= 0 || !paused_) return;
  kill(pid_, SIGCONT);
  int status = 0;
  // Waits for the kernel to report the process as continued, and so takes that report away from
  // later waits.
  waitpid(pid_, &status, WCONTINUED);
  paused_ = false;
}

// Runs an LDAP tool with a simple bind against this server's plain URL. The caller's options are
// kept, with the variables to remove added to its own. The result is returned as it is; judging
// the status is up to the caller.
ProcessResult SlapdServer::runTool(const std::string& tool, const std::vector<std::string>& args,
                                   const RunOptions& options) const {
  std::vector<std::string> argv = {tool, "-x", "-H", url()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o = options;
  o.unsetEnv.insert(o.unsetEnv.end(), kNotForServers.begin(), kNotForServers.end());
  return runProcess(argv, o);
}

// Goes through the running server, unlike load(), so overlays and replication treat the entries as
// a client's writes. ldapadd stops at the first entry refused, and those before it stay in the
// directory.
void SlapdServer::add(const std::string& ldif) {
  RunOptions o;
  o.input = ldif;
  o.timeoutMs = 30000;
  const ProcessResult r = runTool("ldapadd", {"-D", rootDn(), "-w", rootPassword()}, o);
  if (r.status != 0) throw SlapdError("slapd fixture: ldapadd failed: " + r.describe() + r.out);
}

// --- DeadPort, SilentListener ---

DeadPort::DeadPort() { fd_ = boundSocket(&port_); }
// Until here the socket stays bound without listening: connections to the port are refused, and no
// other process can be given it.
DeadPort::~DeadPort() {
  if (fd_ >= 0) close(fd_);
}
std::string DeadPort::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

SilentListener::SilentListener() {
  fd_ = boundSocket(&port_);
  // Nothing calls accept(): the kernel completes the handshakes for the queue of 64, and clients
  // then wait for a reply that does not come. If listening fails, the port goes back to 0.
  if (fd_ >= 0 && listen(fd_, 64) != 0) {
    close(fd_);
    fd_ = -1;
    port_ = 0;
  }
}
SilentListener::~SilentListener() {
  // Closing the listener also drops the connections still in its queue, which ends the wait of
  // their clients.
  if (fd_ >= 0) close(fd_);
}
std::string SilentListener::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

}  // namespace qor_test
