// QORAuthMDirectoryLocal: the back end of directory realms (authentication type 1).
//
// It binds a QORDirRealm in init: the realm's URL list, its service login (the record's login
// as bind DN, the password from protected storage under the realm id's text; no login means an
// anonymous bind) and its SID domain, and takes the realm's directory from the registry
// (directory_registry.h): realms with the same URL list, number, stored credentials and
// connection settings share one, with its open connections and what its servers said of
// themselves, within a request and across requests. What binding takes (the URL list parsed,
// the password decrypted and digested into the key) is made once and kept in the registry's
// bindings (realm_bindings.h) while the record, protected storage and connection settings stay
// as they were, so a request of a bound realm reads no protected storage. It asks the
// directory only when a request needs it, so a realm whose server is down costs nothing until
// it is asked. Each operation leases a service connection for its length (and a connection
// for users' binds for a bind) and hands it back at its end.
//
// It authenticates users (their entry found with the service login, then a bind as that entry
// on a separate connection), resolves names to SIDs and back (directory_sid.h), builds tokens
// of its users, and lists users and groups with memberships it computes from the group entries.
// Every principal name it makes carries the realm's id.
//
// It changes the directory with the service login: adds users and groups (with POSIX ids it
// takes from the directory's id counter, posix_ids.h), edits them (attributes, a rename, a
// password through the server), changes memberships and removes principals together with the
// member values that name them. The server's refusals come back as their own codes (-20 to -24,
// failChange); a change whose answer was lost is read back, and one that cannot be told made or
// not is -25 (confirmed_changes.h).
//
// Not safe for concurrent use: a back end belongs to one request object's manager. What back
// ends of request objects on other threads share with it (the registry, the directory's pool,
// the down marks) guards itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "directory/directory_pool.h"
#include "directory/directory_registry.h"
#include "directory/directory_server.h"
#include "directory/directory_sid.h"
#include "directory/group_index.h"
#include "directory/ldap_connection.h"
#include "directory/realm_bindings.h"
#include "engine/backend_base.h"
#include "framework/security/realm.h"

class AttributeSelection;
class EntryView;
struct QORKnownLogin;

class QORAuthMDirectoryLocal : public QORAuthMBaseLocal {
 public:
  // Makes the connections of a realm; tests put a fake in place of libldap's.
  using ConnectionFactory = DirectoryConnectionFactory;

  // The plug-in's own registry, over libldap.
  explicit QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager);
  QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager,
                         boost::shared_ptr<DirectoryRegistry> registry);
  // A registry of this back end's own, with this factory and the default settings.
  QORAuthMDirectoryLocal(QORAuthMBaseLocalManager& manager, ConnectionFactory factory);
  ~QORAuthMDirectoryLocal() override;
  QORAuthMDirectoryLocal(const QORAuthMDirectoryLocal&) = delete;
  QORAuthMDirectoryLocal& operator=(const QORAuthMDirectoryLocal&) = delete;

  // Directory realms are all configured: the class declares no well-known realm.
  static const QORRealmList& getWellKnownRealms();

  // Binds a directory realm. 0; -8 (kInvalidConfig) for a record that is not a directory realm,
  // a URL list that does not parse or a login without a stored password; -7 when protected
  // storage cannot be read. The directory itself is not asked yet. `related` is not needed:
  // the registry finds the directory that realms share by its key.
  int init(boost::shared_ptr<QORRealm> realm,
           boost::shared_ptr<QORAuthMBaseLocal> related) override;

  using QORAuthMBaseLocal::getRealm;
  int getUser(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
              const QORGUID& realmId, const QORAttributeList* attributes) override;
  int getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
              const QORAuthName& name) override;
  int getGroup(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
               const QORGUID& realmId, const QORAttributeList* attributes) override;
  int getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
               const QORAuthName& name) override;
  int authenticate(QORToken* token, const QORAuthName& name, const std::string& password) override;
  int getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                  const QORGUID* realmId) override;
  int getSID(QORSID* sid, const QORAuthName& name) override;
  int createToken(QORToken* token, const QORSID& sid) override;

  // Changes (principal_add.cpp, principal_edit.cpp, group_members.cpp, principal_delete.cpp).
  // 0; -5 a principal that is not there; -1 a name, attribute or member the request may not
  // give; -20 to -24 the server's refusal; -7 a directory that cannot be reached.
  int addUser(const QORSecurityPrincipal& user, const std::string& password) override;
  int addGroup(const QORSecurityPrincipal& group) override;
  int editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
               const std::string& password) override;
  int editGroup(const QORAuthName& group, const QORSecurityPrincipal& record) override;
  int addToGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
  int delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
  int delUser(const QORAuthNameSet& users) override;
  int delGroup(const QORAuthNameSet& groups) override;

 private:
  struct Found {
    DirectoryEntry entry;
    bool group = false;
  };

  // The directory for the length of one operation: the outermost scope of an operation makes
  // server_, whose leases end with it. Scopes nest.
  class OperationScope {
   public:
    explicit OperationScope(QORAuthMDirectoryLocal& backend);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    QORAuthMDirectoryLocal& backend_;
  };

  // authenticate with an entry that the service's cache knows (authentication.cpp).
  std::optional<int> authenticateKnown(const QORKnownLogin& known, const std::string& user,
                                       const std::string& password, QORToken* token,
                                       std::vector<Found>* found);

  // Shared by the operations (directory_backend.cpp). Helpers answer DirectoryResult; the
  // operations turn a failure into a code and a message that names the realm with fail().
  int fail(const DirectoryResult& result);
  // Binding a realm (init): what its binding is made from, and the binding made from the
  // record and protected storage when the registry keeps none that fits (realm_bindings.h).
  static RealmBinding::Source bindingSource(const QORDirRealm& realm);
  int bindAnew(const QORDirRealm& realm, RealmBinding::Source source, RealmBindings::Ptr* made);
  // The operation's service connection and the directory's facts; every operation starts with
  // it, inside an OperationScope.
  DirectoryResult prepare();
  QORAuthName nameOf(const std::string& text) const;
  const SchemaMap& schema() const { return server_->schema(); }
  std::string principalFilter(bool group, const std::string& condition) const;
  // The principal's name (principal_name.h) and SID (directory_sid.h).
  std::string nameOfEntry(const Found& found) const;
  std::optional<QORSID> sidOf(const Found& found) const;
  // Whether the entry may stand for a principal of the realm: false, with a log line that
  // names the entry and its SID, for one that stores a SID outside the realm's domains.
  // `sid` (when given) gets the SID of an admitted entry, which saves judging it twice.
  bool admitted(const Found& found, std::optional<QORSID>* sid = nullptr) const;
  bool admitted(const std::string& dn, DirectorySidRule::Judgement judged,
                std::optional<QORSID>* sid) const;
  // A search of the whole directory for `filter`, asking every attribute a principal shows.
  SearchRequest principalSearch(const std::string& filter) const;
  // The principals named `name`: entries whose own name is the name asked for, a second value
  // of the naming attribute not counted; refused entries are left out. Users before groups.
  DirectoryResult findByName(const std::string& name, bool users, bool groups,
                             std::vector<Found>* out);
  // findByName's search by the name alone; *settled false when its answer cannot tell what
  // the classes' filter would have found.
  DirectoryResult findByNameAlone(const std::string& name, bool users, bool groups,
                                  std::vector<Found>* out, bool* settled);
  // Every entry that holds `name` in its naming attribute, by any value, refused ones
  // included: what makes a name taken for a new principal or a rename.
  DirectoryResult findHolders(const std::string& name, bool users, bool groups,
                              std::vector<Found>* out);
  DirectoryResult findBySid(const QORSID& sid, std::vector<Found>* out);

  // Memberships of one principal, direct and nested: the groups reached, found by searches
  // that follow member values upwards, one level per round (memberships.cpp). Fails, with no
  // groups, when the directory keeps answering new groups past any real directory's size.
  MemberKey memberKeyOf(const Found& principal) const;
  // The same of an entry as a listing reads it; `sid` the entry's (admitted), `name` its name.
  MemberKey memberKeyOf(const EntryView& entry, bool group, const std::optional<QORSID>& sid,
                        const std::string& name) const;
  DirectoryResult groupsOf(const Found& principal, GroupIndex* reached);
  std::vector<std::string> directGroupConditions(const Found& principal,
                                                 const MemberKey& key) const;
  DirectoryResult groupsNaming(const std::vector<std::string>& conditions,
                               const std::string& self, GroupIndex* reached,
                               std::vector<std::string>* newDns);

  // Queries (principal_queries.cpp): by name (`byName` not null), by a pattern on an
  // attribute, or all; then the principals with their memberships.
  int query(QORPrincipalSet* out, bool group, const std::string* byName,
            const std::string& attribute, const std::string& pattern,
            const QORAttributeList* attributes);
  int convertFew(QORPrincipalSet* out, const std::vector<Found>& found,
                 const AttributeSelection& selection);
  int convertMany(QORPrincipalSet* out, const std::vector<Found>& found,
                  const AttributeSelection& selection);
  int listAll(QORPrincipalSet* out, bool group, const SearchRequest& request,
              const AttributeSelection& selection);
  SearchRequest allGroupsRequest() const;
  // The index of every group; and the index a group listing needs (principal_queries.cpp).
  DirectoryResult readGroupIndex(GroupIndex* out);
  DirectoryResult readGroupListingIndex(GroupIndex* out);

  // Tokens (authentication.cpp).
  int buildToken(const Found& user, QORToken* token);

  // Shared by the changes. failChange turns a refused change into its code, with a message
  // that says what was asked (`what`: "cannot add user 'x'"); checkName refuses a principal
  // name before the server is asked; findOne finds the principal a request names (-5 when it
  // is not there, named in the message).
  int failChange(const DirectoryResult& result, const std::string& what);
  int checkName(const QORAuthName& name, const char* kind);
  int findOne(const QORAuthName& name, bool group, Found* out);
  int addPrincipal(const QORSecurityPrincipal& record, bool group, const std::string& password);
  int editPrincipal(const QORAuthName& name, const QORSecurityPrincipal& record, bool group,
                    const std::string* password);
  DirectoryResult addWithNewId(
      const std::string& dn, bool group,
      const std::function<std::vector<DirectoryModification>(std::optional<uint32_t>)>& entryWith);
  DirectoryResult candidateId(const std::string& dn, bool group, const PosixIdRange& range,
                              uint32_t tried, std::optional<uint32_t>* out);
  DirectoryResult noFreeId(bool group, const PosixIdRange& range) const;
  DirectoryResult idsInUse(bool group, std::vector<std::string>* out);
  DirectoryResult othersHoldId(const std::string& dn, bool group, uint32_t id, bool* out);
  // The id counter of the directory (posix_id_counter.cpp): kOk and *out, an id for the entry
  // `dn` that no other client took; kOk and no *out when the service login may not keep the
  // counter (logged; the caller allocates without it).
  DirectoryResult takeCountedId(const std::string& dn, bool group, const PosixIdRange& range,
                                std::optional<uint32_t>* out);
  DirectoryResult readIdCounter(const std::string& counterDn, const std::string& attribute,
                                std::optional<uint32_t>* value);
  DirectoryResult makeIdCounter(const std::string& counterDn, const std::string& attribute,
                                bool group, const PosixIdRange& range);
  DirectoryResult refuseIdCounter(const std::string& counterDn, const DirectoryResult& why);
  int withdrawNewEntry(const std::string& dn, const DirectoryResult& passwordFailure,
                       const std::string& what);
  int renamePrincipal(Found& found, const std::string& newName, const std::string& what);
  DirectoryResult writePassword(const std::string& dn, const std::string& password);
  int setPassword(const Found& user, const std::string& password, const std::string& what);
  int changeMember(const QORAuthName& group, const QORAuthNameSet& members, bool add);
  int memberAddition(const Found& group, const std::string& attribute, const Found& member,
                     const std::string& what, std::vector<DirectoryModification>* changes);
  // The changes to `group` that take out the member values naming `member` (or, with
  // `renamedTo`, put the new name in their place); a groupOfNames left empty keeps the
  // placeholder.
  void memberRemoval(const DirectoryEntry& group, const Found& member, const Found* renamedTo,
                     std::vector<DirectoryModification>* changes) const;
  int deletePrincipals(const QORAuthNameSet& names, bool group);
  // Removes (or, on a rename, replaces) the member values that name `principal` in every group
  // that lists it.
  DirectoryResult dropMemberValues(const Found& principal, const Found* renamedTo);

  boost::shared_ptr<DirectoryRegistry> registry_;
  boost::shared_ptr<DirectoryPool> pool_;
  // The operation under way's; null between operations.
  std::unique_ptr<DirectoryServer> server_;
  int operationDepth_ = 0;
  std::optional<DirectorySidRule> sids_;
  std::string realmName_;
  QORGUID realmId_;
  std::string bindDn_;
  // The service login may not keep the id counter: ids are allocated without it from then on.
  bool idCounterRefused_ = false;
};
