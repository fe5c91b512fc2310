// LdapConnection: the directory connection over OpenLDAP's client library.
//
// It keeps one service connection open (opened and bound on first use), tries the servers of
// its list in order and moves on from one that refuses, fails TLS or does not answer within the
// timeouts (libldap alone moves on only from a refused port, and would wait forever for a server
// that accepts and never answers). A connection that the server dropped is opened again once and
// the request repeated. TLS, from ldaps:// or StartTLS, always verifies the server's
// certificate; a password is never sent over an unencrypted connection to another machine.
//
// Not safe for concurrent use (see DirectoryConnection).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/directory_connection.h"
#include "directory/directory_url.h"

struct ldap;  // libldap's handle, LDAP

struct LdapConnectionOptions {
  std::vector<DirectoryServerUrl> servers;
  std::string bindDn;    // empty: anonymous
  std::string password;  // of bindDn
  int networkTimeoutMs = 3000;
  int operationTimeoutMs = 5000;
  std::string caCertificateFile;  // empty: the client library's configuration
};

class LdapConnection : public DirectoryConnection {
 public:
  // Copies the options (the service password among them), which the connection wipes when it
  // ends; taken by reference so that no other copy is left behind.
  explicit LdapConnection(const LdapConnectionOptions& options);
  ~LdapConnection() override;

  DirectoryResult search(const SearchRequest& request, SearchPage* page) override;
  DirectoryResult searchTogether(const std::vector<Listing>& listings, int pageSize) override;
  DirectoryResult checkPassword(const std::string& dn, const std::string& password,
                                PasswordPolicyState* policy) override;
  DirectoryResult add(const std::string& dn,
                      const std::vector<DirectoryModification>& attributes) override;
  DirectoryResult modify(const std::string& dn,
                         const std::vector<DirectoryModification>& changes) override;
  DirectoryResult rename(const std::string& dn, const std::string& newRdn) override;
  DirectoryResult remove(const std::string& dn) override;
  DirectoryResult changePassword(const std::string& dn, const std::string& password) override;
  std::string serverText() const override;

 private:
  struct Unbind {
    void operator()(ldap* handle) const;
  };
  using Handle = std::unique_ptr<ldap, Unbind>;

  DirectoryResult open();
  // Connects (TLS where the URL asks for it) and binds as `dn`. A user's bind (not `service`)
  // asks for the server's password-policy state and leaves it in *policy (not null).
  DirectoryResult connectTo(const DirectoryServerUrl& server, const std::string& dn,
                            const std::string& password, bool service, Handle* out,
                            PasswordPolicyState* policy = nullptr) const;
  DirectoryResult searchOn(ldap* handle, const SearchRequest& request, SearchPage* page) const;
  // The listings of searchTogether, each on a connection of its own when one opens (the
  // service connection first); *progressed once anything was read.
  DirectoryResult listOnAll(const std::vector<Listing>& listings, int pageSize, bool* progressed);
  DirectoryResult listOn(const std::vector<ldap*>& handles, const std::vector<Listing>& listings,
                         int pageSize, bool* progressed) const;
  // One change on the service connection (opened when needed, reopened once when the server
  // dropped it); `secret` marks a change that carries a password. `operation` answers
  // libldap's result code.
  DirectoryResult change(bool secret, const std::function<int(ldap*)>& operation);

  LdapConnectionOptions options_;
  Handle handle_;
  // Further service connections to the same server, for listings run beside the first.
  std::vector<Handle> extra_;
  size_t current_ = 0;  // the server in use, or tried last
};
