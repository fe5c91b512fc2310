// LdapConnection: the directory connection over OpenLDAP's client library. Its parts live in
// ldap_connection.cpp (connect, TLS, failover, binds), ldap_search.cpp (searches and pages) and
// ldap_changes.cpp (changes).
//
// It keeps one service connection open (opened and bound on first use), tries the servers of
// its list in order and moves on from one that refuses, fails TLS or does not answer within the
// timeouts (libldap alone moves on only from a refused port, and would wait forever for a server
// that accepts and never answers). Every read and write on its sockets ends within the timeouts,
// the rest of a message begun included (SocketDeadline), and no incoming message may be larger
// than maxMessageBytes. A connection that the server dropped is opened again once and a search
// repeated; a read that timed out before anything of it was handed on is repeated on the next
// server of the list. A change is sent again only when it cannot have reached the server: a
// connection found closed before the change is sent is opened again first, and a change whose
// answer is lost after it was sent answers kAnswerLost or kAnswerLate. TLS, from ldaps:// or
// StartTLS, always verifies the server's certificate; a password is never sent over an
// unencrypted connection to another machine.
//
// Users' binds go over a connection of their own, which stays open for the next user's bind
// (each bind replaces the one before on it) and is never used to search.
//
// With `downServers` in its options it reports every server that timed out or refused the
// connection there, and skips the servers marked down when it opens (down_servers.h): it goes
// straight to the next server of its list, and when every server left is marked down it still
// tries the first of them, so that no request fails without a server asked.
//
// Not safe for concurrent use (see DirectoryConnection); the down marks guard themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "directory/directory_connection.h"
#include "directory/directory_url.h"
#include "directory/down_servers.h"
#include "directory/socket_deadline.h"

struct ldap;  // libldap's handle, LDAP

struct LdapConnectionOptions {
  std::vector<DirectoryServerUrl> servers;
  std::string bindDn;    // empty: anonymous
  std::string password;  // of bindDn
  int networkTimeoutMs = 3000;
  int operationTimeoutMs = 5000;
  std::string caCertificateFile;  // empty: the client library's configuration
  // The largest LDAP message taken from a server: room for a page of large entries, and a
  // bound on what a server that announces gigabytes can make the process hold.
  size_t maxMessageBytes = 16u << 20;
  // The down marks of the registry, shared by every connection of it; none: each server of the
  // list is tried every time.
  boost::shared_ptr<DownServers> downServers;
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
  void preferServer(const std::string& url) override;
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
  // A libldap handle and the deadline of its socket, which outlives it: the handle's unbind
  // still writes through the deadline's layer.
  class Handle {
   public:
    Handle() = default;
    explicit Handle(ldap* raw);
    Handle(Handle&& other) = default;
    Handle& operator=(Handle&& other);
    ~Handle() { reset(); }

    ldap* get() const { return ldap_.get(); }
    SocketDeadline& deadline() const { return *deadline_; }
    explicit operator bool() const { return ldap_ != nullptr; }
    // Arms the deadline for the next call of libldap, `ms` from now, and clears errno, so that
    // what the call leaves there can be told afterwards.
    void arm(int ms) const;
    // Whether libldap still holds a connection for it; a handle whose connection is gone is
    // dropped, lest libldap open a new one on its own (anonymous, and without the layer).
    bool connected() const;
    // Unbinds (a short write, bounded too) and lets go.
    void reset();

   private:
    std::unique_ptr<SocketDeadline> deadline_;
    std::unique_ptr<ldap, Unbind> ldap_;
  };

  // How far an attempt on a server came: whether it says anything of the server's state.
  enum class Reach {
    kNotTried,      // refused here before any connection (a URL or option libldap refused)
    kNoConnection,  // no TCP connection stood
    kConnected,     // the server took the connection
  };

  // The servers in order from `first` (0: the whole list); the first that connects and binds
  // serves. Servers marked down are skipped (see the header).
  DirectoryResult open(size_t first = 0);
  // Whether server i may be tried now; when not, *skipped says why.
  bool admitted(size_t i, std::string* skipped) const;
  // Tells the down marks what an attempt on server i met.
  void report(size_t i, const DirectoryResult& r, Reach reach) const;
  // Marks the server in use down when a read or a change on it timed out.
  void noteTimeout(const DirectoryResult& r) const;
  // Connects (TLS where the URL asks for it) and binds as `dn`. A user's bind (not `service`)
  // asks for the server's password-policy state and leaves it in *policy (when not null); its
  // connection comes out in *out after any verdict on the password, a service connection only
  // once bound.
  DirectoryResult connectTo(const DirectoryServerUrl& server, const std::string& dn,
                            const std::string& password, bool service, Handle* out,
                            PasswordPolicyState* policy = nullptr, Reach* reach = nullptr) const;
  DirectoryResult connectSocket(const DirectoryServerUrl& server, Handle& handle,
                                Reach* reach) const;
  // A user's bind on server i, on the kept bind connection when it is open to that server.
  DirectoryResult bindUser(size_t i, const std::string& dn, const std::string& password,
                           PasswordPolicyState* policy);
  DirectoryResult searchOn(Handle& handle, const SearchRequest& request, SearchPage* page) const;
  // Drops the service connection after a failure that lost it.
  void dropIfLost(const DirectoryResult& r);
  // Whether a request whose server timed out can go on to a later server of the list, and the
  // service connection opened there (the failure of them all when none opens).
  bool mayMoveOn(const DirectoryResult& r) const;
  DirectoryResult moveOn(const DirectoryResult& timedOut);
  // The listings of searchTogether, each on a connection of its own when one opens (the
  // service connection first); *progressed once anything was read.
  DirectoryResult listOnAll(const std::vector<Listing>& listings, int pageSize, bool* progressed);
  DirectoryResult listOn(const std::vector<Handle*>& handles, const std::vector<Listing>& listings,
                         int pageSize, bool* progressed) const;
  // One change on the service connection (opened when needed, and first opened again when the
  // server has closed it); `secret` marks a change that carries a password, `what` and `dn`
  // name it in messages. `send` starts the operation (libldap's result code, its message id in
  // *msgid); a change whose send failed never left and is sent once more on a new connection.
  DirectoryResult change(bool secret, const char* what, const std::string& dn,
                         const std::function<int(ldap*, int*)>& send);

  LdapConnectionOptions options_;
  Handle handle_;
  // Further service connections to the same server, for listings run beside the first.
  std::vector<Handle> extra_;
  size_t current_ = 0;  // the server in use, or tried last
  // The connection of users' binds, to server bindServer_; the server a user's bind asks first
  // (preferServer), when one was named.
  Handle bindHandle_;
  size_t bindServer_ = 0;
  std::optional<size_t> preferred_;
};
