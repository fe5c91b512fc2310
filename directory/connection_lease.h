// ConnectionLease: one connection of a DirectoryPool, the caller's alone until the lease ends.
//
// It answers every call as its connection does, and notes whether the connection is still
// sound. A call that failed in a way that may leave the connection broken or in the middle of
// something (no server reached, a timeout, a lost answer, an answer that could not be read or
// that cut a listing short, a refused service login) spoils it, and so does an exception that
// ends the lease: a spoiled connection is closed when the lease ends instead of being handed
// back, and the pool opens a new one for a later lease. A server's refusal of one request
// (no such entry, a wrong user password, a change the schema refuses) leaves it sound.
//
// From its first change on, the lease pins its connection to the server that change went to
// (DirectoryConnection::pinServer), until it ends: the later steps of one operation (the
// password of a new user, the groups of a renamed one, a read-back) go where the first went,
// or fail, never to another server of the list, which may not have the change yet.
//
// Threads: used by one thread at a time, like the connection it holds; ending it locks the
// pool (directory_pool.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "directory/directory_connection.h"

class DirectoryPool;

enum class ConnectionKind {
  kService,   // searches and changes, bound as the service login
  kUserBind,  // users' binds only (checkPassword): never searches as whoever bound last
};

class ConnectionLease : public DirectoryConnection {
 public:
  ConnectionLease(boost::shared_ptr<DirectoryPool> pool, ConnectionKind kind,
                  std::unique_ptr<DirectoryConnection> connection, bool fresh);
  // Hands the connection back to its pool, or closes it when it is spoiled.
  ~ConnectionLease() override;

  // Whether the connection was made for this lease, not used before.
  bool fresh() const { return fresh_; }
  bool spoiled() const { return spoiled_; }
  ConnectionKind kind() const { return kind_; }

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
  // Notes whether `r` leaves the connection sound, and passes it on.
  DirectoryResult noted(DirectoryResult r);
  // The same for a change, and pins the connection to its server.
  DirectoryResult changed(DirectoryResult r);

  boost::shared_ptr<DirectoryPool> pool_;
  ConnectionKind kind_;
  std::unique_ptr<DirectoryConnection> connection_;
  bool fresh_;
  bool spoiled_ = false;
  bool pinned_ = false;
  int uncaught_;  // exceptions in flight when the lease began
};
