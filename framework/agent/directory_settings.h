// Process-wide settings of directory connections, set by the host before the first request. A
// setting that was never set falls back to the environment variable named beside it, then to its
// default. An environment value that does not parse is ignored with a line in the log.
#pragma once

#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORDirectorySettings {
 public:
  // Time allowed to open a TCP connection to one server, in milliseconds:
  // QOR_LDAP_NETWORK_TIMEOUT (seconds, decimals allowed), else 3 s.
  static int networkTimeoutMs();
  static void setNetworkTimeoutMs(int milliseconds);

  // Time allowed for one operation (bind, StartTLS, one page of a search), in milliseconds:
  // QOR_LDAP_TIMEOUT (seconds, decimals allowed), else 5 s.
  static int operationTimeoutMs();
  static void setOperationTimeoutMs(int milliseconds);

  // Entries asked for per page of a listing: QOR_LDAP_PAGE_SIZE, else 500 (slapd's default
  // size limit, so a server that caps unpaged searches still answers every page).
  static int pageSize();
  static void setPageSize(int entries);

  // File of the CA certificates that TLS connections trust: QOR_LDAP_CACERT, else empty, which
  // leaves the choice to the LDAP client library's own configuration (ldap.conf's TLS_CACERT,
  // LDAPTLS_CACERT). Certificates are verified in every case.
  static std::string caCertificateFile();
  static void setCaCertificateFile(const std::string& path);

  // Bounds of the numeric settings; values outside them are refused.
  static constexpr int kMinTimeoutMs = 10;
  static constexpr int kMaxTimeoutMs = 3600 * 1000;
  static constexpr int kMaxPageSize = 100000;
};
