// LDAP URLs of directory realms, read with libldap's URL parser.
#include "directory/directory_url.h"

#include <ldap.h>

#include <memory>
#include <optional>

#include "directory/directory_sid.h"
#include "directory/distinguished_name.h"
#include "framework/base/string_util.h"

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
    // A parse that reports success but hands back no descriptor ends up here too, because
    // parseOneUrl sends both cases through this function.
    default:
      return "malformed URL";
  }
}

// The port written in the URL: 0 when none is, -1 when the text there is not a port.
int explicitPort(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return -1;
  const size_t hostStart = start + 3;
  // The server part ends at the first / or ?, so a colon inside the DN or an extension is not
  // taken for the start of a port.
  const size_t hostEnd = url.find_first_of("/?", hostStart);
  std::string hostPort =
      url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  size_t colon = std::string::npos;
  // The colons inside an IPv6 address are not port separators. Only one directly after the closing
  // bracket counts: [::1]:636 has its bracket at 4 and its colon at 5 and yields 636, while [::1]
  // alone yields 0.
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
  // At most five digits keeps the sum below at 99999 or less, well inside an int, before the range
  // check. A colon with nothing after it is an error, not a missing port.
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

// What a single URL says. An empty optional, an empty baseDn or a placement equal to the default
// means the URL did not name it, which parseDirectoryLocation relies on when it merges several
// URLs.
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
  // Checked before anything is written, so a refused range leaves *out as it was. 1000-1999
  // passes; 2000-1000 and 0-50 do not.
  if (!first || !last || *first < 1 || *first > *last || *last > 0x7fffffffu) return false;
  out->first = *first;
  out->last = *last;
  return true;
}

// Applies one extension to *out, or returns -1 with *error set. The type is compared without
// regard to case and the value keeps its own. An unknown type is passed over unless a leading !
// marks it critical: x-foo=1 does nothing, !x-foo=1 fails the URL. When a type is repeated, the
// later value replaces the earlier one.
int applyExtension(const std::string& raw, ParsedUrl* out, std::string* error) {
  const bool critical = !raw.empty() && raw[0] == '!';
  const std::string extension = critical ? raw.substr(1) : raw;
  const size_t equals = extension.find('=');
  // Without an equals sign the position is npos, so substr takes the whole text as the type and
  // the value is empty, as for a bare x-starttls.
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
    // Relies on parseOneUrl having set server.tls from the scheme before it applies any extension.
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

// A host name (letters, digits, '.', '-', '_') or an IPv6 address (hex digits, ':', '.'), as
// libldap hands it over: brackets taken off and %-escapes decoded. Anything else (a bracket
// left over, a space or a control character decoded from %20 or %01, a '%' that was no escape)
// names no server and would not survive being written into a URL again.
bool isServerHost(const std::string& host) {
  // A single colon switches the whole host to the narrower IPv6 set: fe80::1 passes, but db:one
  // fails at the letter o. An empty host skips the loop and is refused at the end.
  const bool ipv6 = host.find(':') != std::string::npos;
  for (const char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = ipv6 ? hex || c == ':' || c == '.'
                         : letter || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return !host.empty();
}

// Whether "?" parts follow the server without the "/" that RFC 4516 puts before them; libldap
// would drop them silently, extensions marked critical included.
bool questionWithoutSlash(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const size_t end = url.find_first_of("/?", start + 3);
  return end != std::string::npos && url[end] == '?';
}

// Checks the raw text first, then has libldap parse it, then fills *out: server, base DN and last
// the extensions. A failure may leave *out partly filled, so the caller must drop it.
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
  // Takes ownership before the result is looked at, so each return below frees the descriptor. A
  // null pointer never reaches the deleter.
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
  if (!isServerHost(desc->lud_host)) {
    *error = "bad host or port";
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

// Splits the text at white space and merges the URLs into one location, keeping the servers in the
// order written. The first URL that fails or disagrees with an earlier one ends the parse, and
// *out is written only on success.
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
    // Made anew for each URL, so nothing that one names leaks into the next before the comparisons
    // below.
    ParsedUrl parsed;
    if (parseOneUrl(url, directoryNumber, &parsed, error) != 0) {
      *error = url + ": " + *error;
      return -1;
    }
    // A URL that names no base DN or schema takes those of the others; two that name them must
    // agree.
    if (!parsed.baseDn.empty()) {
      // Canonical forms are compared, so different spellings of one DN agree; the spelling of the
      // first URL that names one is kept.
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
    // Containers and id ranges are compared as one block, not field by field: a URL with only
    // x-users and another with only x-groups disagree. A URL that names none of them is left out
    // of the comparison.
    if (!(parsed.placement == DirectoryPlacement())) {
      if (havePlacement && !(location.placement == parsed.placement)) {
        *error = url + ": names other containers or id ranges than the URL before it";
        return -1;
      }
      location.placement = parsed.placement;
      havePlacement = true;
    }
    location.servers.push_back(parsed.server);
    // Trailing white space yields npos here and ends the loop, so it adds no empty URL.
    start = end == std::string::npos ? end : text.find_first_not_of(" \t\r\n", end);
  }
  // Reached with no servers when the text is empty or all white space, since the loop then never
  // runs.
  if (location.servers.empty()) {
    *error = "no directory URL (ldap://HOST[:PORT]/BASE-DN)";
    return -1;
  }
  *out = std::move(location);
  return 0;
}
