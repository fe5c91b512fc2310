// DirectoryConnection: what the directory back end asks of an LDAP server, and nothing more.
//
// The one implementation over libldap is LdapConnection (directory/ldap_connection.h); unit
// tests put a fake in its place. A connection binds its service login on first use, moves on to
// the next server of its list when one cannot be reached, reconnects once when a server drops
// it (repeating a search, never a change that may have reached the server), and bounds every
// call by the timeouts it was made with: no call blocks forever.
//
// Not safe for concurrent use: a connection is leased to one back end at a time, for one
// operation (connection_lease.h), and called by it one call at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// How a call ended. The back end turns these into result codes and texts that name its realm.
enum class DirectoryStatus {
  kOk,
  kNoSuchObject,         // the base of a search does not exist
  kUnreachable,          // no server of the list could serve (refused, TLS failed, dropped;
                         // or it answered the bind busy, unavailable, other, protocol error);
                         // or the server answered a request busy or unavailable (shutting
                         // down): it did not act on it
  kTimedOut,             // a server accepted the connection but did not answer in time
  kServiceLoginRefused,  // the service login (bind DN and stored password) was refused
  kInvalidCredentials,   // checkPassword: the server refused the user's password
  kPasswordMustChange,   // checkPassword: the password is right, but since an administrator
                         // reset it the server allows nothing but changing it
  kSizeLimitExceeded,    // the server cut a search short (size or administrative limit)
  // Refusals of a change, by the server's reason.
  kEntryExists,          // an entry of that DN exists already
  kNoSuchAttribute,      // a value to delete is not there (the change is not made)
  kValueExists,          // a value to add is there already (the change is not made)
  kConstraintViolation,  // a constraint of the server (e.g. a unique POSIX id) refuses a value
  kSchemaViolation,      // object classes, attributes, syntax or naming the schema refuses
  kInsufficientAccess,   // the service login may not make this change
  kFailed,               // any other refusal of the server, or an answer we cannot read
  // A change was sent and its answer never came: the server may or may not have made it.
  kAnswerLost,           // the connection dropped after the change was sent
  kAnswerLate,           // no answer within the operation timeout (the server may still act)
};

struct DirectoryResult {
  DirectoryStatus status = DirectoryStatus::kOk;
  // What happened, for people: the server's and the client library's words, never a password.
  std::string text;

  bool ok() const { return status == DirectoryStatus::kOk; }
  // The directory cannot be used at all right now (as opposed to refusing one request).
  bool unavailable() const {
    return status == DirectoryStatus::kUnreachable || status == DirectoryStatus::kTimedOut ||
           status == DirectoryStatus::kServiceLoginRefused;
  }
  static DirectoryResult success() { return DirectoryResult(); }
  static DirectoryResult failure(DirectoryStatus status, std::string text) {
    return DirectoryResult{status, std::move(text)};
  }
};

// The server's password-policy answer to a user's bind (the response control of the password
// policy for LDAP directories, OID 1.3.6.1.4.1.42.2.27.8.5.1), as far as it sent one.
struct PasswordPolicyState {
  enum class Error {
    kNone,
    kPasswordExpired,
    kAccountLocked,
    kChangeAfterReset,
    kPasswordModNotAllowed,
    kMustSupplyOldPassword,
    kInsufficientPasswordQuality,
    kPasswordTooShort,
    kPasswordTooYoung,
    kPasswordInHistory,
    kPasswordTooLong,
    kUnknown,  // a value the policy does not define
  };
  bool answered = false;  // the server sent the response control
  Error error = Error::kNone;
  int graceLoginsLeft = -1;      // binds left with an expired password; -1: none said
  int secondsBeforeExpiry = -1;  // until the password expires; -1: none said
};

// One entry of a search answer. Attribute names are keys in lower case (LDAP compares them
// without regard to case); each value is bytes, binary values included.
struct DirectoryEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attributes;
  // The server's spelling of an attribute name ("uidNumber") by its key, for showing it; none
  // where the server writes the key itself ("cn").
  std::map<std::string, std::string> spellings;

  // The values of an attribute (name in lower case), empty when the entry has none.
  const std::vector<std::string>& values(const std::string& lowerName) const {
    static const std::vector<std::string> kNone;
    auto found = attributes.find(lowerName);
    return found == attributes.end() ? kNone : found->second;
  }
  // The first value, or the empty text.
  const std::string& first(const std::string& lowerName) const {
    static const std::string kEmpty;
    const std::vector<std::string>& all = values(lowerName);
    return all.empty() ? kEmpty : all.front();
  }
  bool has(const std::string& lowerName) const { return !values(lowerName).empty(); }
};

// One part of a change: the values to add to an attribute, to delete from it (no values:
// the whole attribute), or to put in place of all of its values.
struct DirectoryModification {
  enum class Operation { kAdd, kDelete, kReplace };
  Operation operation = Operation::kReplace;
  std::string attribute;
  std::vector<std::string> values;
};

enum class SearchScope { kBase, kOneLevel, kSubtree };

struct SearchRequest {
  std::string base;
  SearchScope scope = SearchScope::kSubtree;
  std::string filter = "(objectClass=*)";
  // The attributes to return; empty asks for none (the DN only) unless allAttributes is set.
  std::vector<std::string> attributes;
  // Every user attribute ("*") besides those named.
  bool allAttributes = false;
  // Page size of a paged search (RFC 2696); 0 asks without the paged-results control.
  int pageSize = 0;
  // The server's cookie from the previous page; empty for the first page.
  std::string cookie;
  // Entries a search without paging answers at most; one that reaches them answers kOk with
  // them (a limit of the server's own is still kSizeLimitExceeded). 0: no limit of ours.
  int sizeLimit = 0;
};

struct SearchPage {
  std::vector<DirectoryEntry> entries;
  // The server's cookie for the next page; empty after the last page (or without paging).
  std::string cookie;
};

class EntryView;

// One listing of searchTogether: every entry of `request`, page by page, each handed to `visit`
// as a view that is good during the visit (entry_view.h). `stopped`, when set, is asked after
// each entry: once it answers true the listing ends there (its search abandoned) with kFailed,
// so that a listing whose reader has gone reads no more.
struct Listing {
  SearchRequest request;
  std::function<void(const EntryView&)> visit;
  std::function<bool()> stopped = std::function<bool()>();
};

// The failure of a listing that its `stopped` ended.
inline DirectoryResult listingStopped() {
  return DirectoryResult::failure(DirectoryStatus::kFailed, "the listing was stopped by its reader");
}

class DirectoryConnection {
 public:
  virtual ~DirectoryConnection() = default;

  // One search request (one page of a paged search). The entries read before a failure are
  // left in *page, but a result other than kOk means the answer is not complete.
  virtual DirectoryResult search(const SearchRequest& request, SearchPage* page) = 0;

  // Several listings at once, each in pages of pageSize entries as pagedSearch reads one
  // (paged_search.h): every entry goes to the visit of its listing, in the server's order of
  // that listing; the visits of different listings may interleave. kOk when every listing has
  // read its last page; otherwise the first failure, and no listing is complete. This default
  // runs them one after the other; a connection that keeps several requests open at once lets
  // the server work on all of them together. REQUIRES: pageSize > 0.
  virtual DirectoryResult searchTogether(const std::vector<Listing>& listings, int pageSize);

  // Whether the server accepts `password` for the entry `dn`: a simple bind on a connection of
  // its own, so the service connection keeps its login, with the password-policy request
  // control. kOk, kInvalidCredentials, kPasswordMustChange, or a failure of the directory (a
  // server that cannot serve is passed for the next; kUnreachable when none could). *policy,
  // unless null, gets the policy answer of the bind that decided (answered false otherwise).
  // REQUIRES: dn and password not empty (an empty password would make an unauthenticated bind,
  // which servers accept).
  virtual DirectoryResult checkPassword(const std::string& dn, const std::string& password,
                                        PasswordPolicyState* policy) = 0;
  // The server (a URL of the list, as serverText() gives it) that the next checkPassword asks
  // first: the one whose search found the entry, since a replica may not have it yet. By
  // default the connection's own server in use goes first.
  virtual void preferServer(const std::string& /*url*/) {}
  // While `url` (a URL of the list, as serverText() gives it) is pinned, the connection opens
  // to that server alone, for reads and changes; the empty text lifts the pin. For the calls
  // after a change in one operation: where the servers replicate each other, another server
  // may not have the change yet, and a change or a read-back sent there would act on an entry
  // that is not (yet) as this operation left it.
  virtual void pinServer(const std::string& /*url*/) {}

  // Changes, each one LDAP operation that the server makes whole or not at all. Each answers
  // kOk or the server's reason for refusing (kEntryExists, kNoSuchObject, kNoSuchAttribute,
  // kValueExists, kConstraintViolation, kSchemaViolation, kInsufficientAccess, kFailed), or a
  // failure of the directory. They use the service login.
  //
  // A change is sent again on a new connection only when it surely never reached the server
  // (the connection was found closed before it was sent, or sending it failed). Once it was
  // sent, a lost answer is kAnswerLost or kAnswerLate and the change is not repeated: whether
  // it was made is for the caller to read back (confirmed_changes.h).
  //
  // add: a new entry with these attributes (REQUIRES: every part an kAdd with values).
  virtual DirectoryResult add(const std::string& dn,
                              const std::vector<DirectoryModification>& attributes) = 0;
  // modify: the parts in order, all or none.
  virtual DirectoryResult modify(const std::string& dn,
                                 const std::vector<DirectoryModification>& changes) = 0;
  // rename: a new first RDN (written as in a DN, values escaped) under the same parent; the old
  // RDN value is removed from the entry.
  virtual DirectoryResult rename(const std::string& dn, const std::string& newRdn) = 0;
  // remove: the entry (a leaf).
  virtual DirectoryResult remove(const std::string& dn) = 0;
  // The Password Modify extended operation (RFC 3062): the server sets and hashes the new
  // password of `dn` as its policy says. REQUIRES: the server offers it, password not empty.
  virtual DirectoryResult changePassword(const std::string& dn, const std::string& password) = 0;

  // The server in use or tried last, for messages (a URL).
  virtual std::string serverText() const = 0;

  DirectoryConnection() = default;
  DirectoryConnection(const DirectoryConnection&) = delete;
  DirectoryConnection& operator=(const DirectoryConnection&) = delete;
};
