/*
 * Passes calls on to a connection borrowed from the pool and tracks whether it is fit for further
 * use. Answers of searches, password checks and changes go through noted, which marks the lease
 * spoiled when the status leaves the connection in doubt. Changes pass through changed first,
 * which also pins the server. The destructor gives the connection back together with that mark.
 */
#include "directory/connection_lease.h"

#include <exception>
#include <utility>

#include "directory/directory_pool.h"

namespace {

// Answers after which the connection stands as it did before the call: the server answered
// the request itself.
bool leavesSound(DirectoryStatus status) {
  // There is no default case, so compilers that check enum switches can point out a new status;
  // until it is listed, it counts as unsound.
  switch (status) {
    case DirectoryStatus::kOk:
    case DirectoryStatus::kNoSuchObject:
    case DirectoryStatus::kInvalidCredentials:
    case DirectoryStatus::kPasswordMustChange:
    case DirectoryStatus::kEntryExists:
    case DirectoryStatus::kNoSuchAttribute:
    case DirectoryStatus::kValueExists:
    case DirectoryStatus::kConstraintViolation:
    case DirectoryStatus::kSchemaViolation:
    case DirectoryStatus::kInsufficientAccess:
      return true;
    case DirectoryStatus::kUnreachable:
    case DirectoryStatus::kTimedOut:
    case DirectoryStatus::kServiceLoginRefused:
    case DirectoryStatus::kSizeLimitExceeded:
    case DirectoryStatus::kFailed:
    case DirectoryStatus::kAnswerLost:
    case DirectoryStatus::kAnswerLate:
      break;
  }
  return false;
}

}  // namespace

ConnectionLease::ConnectionLease(boost::shared_ptr<DirectoryPool> pool, ConnectionKind kind,
                                 std::unique_ptr<DirectoryConnection> connection, bool fresh)
    : pool_(std::move(pool)),
      kind_(kind),
      connection_(std::move(connection)),
      fresh_(fresh),
      uncaught_(std::uncaught_exceptions()) {}

// The count of exceptions is compared with the one taken at construction, not with zero: a lease
// made and ended normally while another exception is already unwinding is not spoiled by it.
ConnectionLease::~ConnectionLease() {
  // Unwinding through a call may have left a listing half read.
  if (std::uncaught_exceptions() > uncaught_) spoiled_ = true;
  // Must come before giveBack, which takes connection_ over.
  if (pinned_) connection_->pinServer(std::string());
  pool_->giveBack(kind_, std::move(connection_), !spoiled_);
}

// The mark is never cleared here: after a kTimedOut, a later kOk still leaves the lease spoiled.
DirectoryResult ConnectionLease::noted(DirectoryResult r) {
  if (!leavesSound(r.status)) spoiled_ = true;
  return r;
}

// The change has already run when this is entered, since its result is the argument. The server is
// read from the connection after that first change and pinned even if the change was refused;
// later changes keep the pin.
DirectoryResult ConnectionLease::changed(DirectoryResult r) {
  if (!pinned_) {
    connection_->pinServer(connection_->serverText());
    pinned_ = true;
  }
  return noted(std::move(r));
}

DirectoryResult ConnectionLease::search(const SearchRequest& request, SearchPage* page) {
  return noted(connection_->search(request, page));
}

DirectoryResult ConnectionLease::searchTogether(const std::vector<Listing>& listings,
                                                int pageSize) {
  return noted(connection_->searchTogether(listings, pageSize));
}

// A wrong password comes back as kInvalidCredentials, which counts as sound, so a failed login
// does not spoil the lease.
DirectoryResult ConnectionLease::checkPassword(const std::string& dn, const std::string& password,
                                               PasswordPolicyState* policy) {
  return noted(connection_->checkPassword(dn, password, policy));
}

// Returns no status to note, and leaves pinned_ as it is.
void ConnectionLease::preferServer(const std::string& url) { connection_->preferServer(url); }

DirectoryResult ConnectionLease::add(const std::string& dn,
                                     const std::vector<DirectoryModification>& attributes) {
  return changed(connection_->add(dn, attributes));
}

DirectoryResult ConnectionLease::modify(const std::string& dn,
                                        const std::vector<DirectoryModification>& changes) {
  return changed(connection_->modify(dn, changes));
}

DirectoryResult ConnectionLease::rename(const std::string& dn, const std::string& newRdn) {
  return changed(connection_->rename(dn, newRdn));
}

DirectoryResult ConnectionLease::remove(const std::string& dn) {
  return changed(connection_->remove(dn));
}

// A kConstraintViolation here keeps the lease sound but still pins it, as with the other changes.
DirectoryResult ConnectionLease::changePassword(const std::string& dn,
                                                const std::string& password) {
  return changed(connection_->changePassword(dn, password));
}

std::string ConnectionLease::serverText() const { return connection_->serverText(); }
