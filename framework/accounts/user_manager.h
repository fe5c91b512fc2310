// The manager of operating-system users and groups.
//
// QORUserM is the interface, its operations in slot order. QORUserMLocal reads accounts through
// NSS and checks passwords through PAM (service from QORSettings::pamService()); it never
// changes the machine's accounts: those operations answer -7 "not supported".
//
// Threads: QORUserMLocal keeps no state between calls and may be used from several threads
// (enumerations and group lists take the NSS lock of nss_accounts.h; password checks run one
// PAM transaction at a time in the process, since PAM modules need not be thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/export.h"
#include "framework/requests/handles.h"
#include "framework/security/token.h"

// Key of a user: a name and a numeric id; id -1 means "by name", and an empty name with id -1
// asks for all.
struct QOR_FRAMEWORK_API QORUserNameID {
  QORUserNameID() = default;
  QORUserNameID(std::string name, int64_t id) : name(std::move(name)), id(id) {}
  std::string name;
  int64_t id = -1;
};

// Key of a group; unset when the name is empty and the id -1.
struct QOR_FRAMEWORK_API QORGroupNameID {
  QORGroupNameID() = default;
  QORGroupNameID(std::string name, int64_t id) : name(std::move(name)), id(id) {}
  std::string name;
  int64_t id = -1;
  bool isUnset() const { return id == -1 && name.empty(); }
};

struct QOR_FRAMEWORK_API QORUser {
  std::string name;
  int64_t id = -1;  // uid
  std::string description;  // first comma-separated field of GECOS
  QORGroupNameID primaryGroup;
  std::vector<QORGroupNameID> groups;  // supplementary groups
};

// A user as a listing reads it, in place: its texts and its list of groups point into the
// user manager's buffers and are good only while the visit that hands it on runs. Its fields
// mean what QORUser's do; a primary group whose id has no group has an empty name.
struct QOR_FRAMEWORK_API QORUserView {
  struct Group {
    std::string_view name;
    int64_t id = -1;
  };

  std::string_view name;
  int64_t id = -1;
  std::string_view description;
  Group primaryGroup;
  const Group* groups = nullptr;  // supplementary, groupCount of them
  size_t groupCount = 0;

  bool primaryGroupUnset() const { return primaryGroup.id == -1 && primaryGroup.name.empty(); }
  // The view of `user`, its groups in `groups` (overwritten); good while both live.
  static QORUserView of(const QORUser& user, std::vector<Group>* groups);
  // The user that the view shows, its texts copied.
  QORUser toUser() const;
};

struct QOR_FRAMEWORK_API QORGroup {
  std::string name;
  int64_t id = -1;  // gid
  std::set<std::string> memberUsers;
  std::set<std::string> memberGroups;  // members that name a group and no user
};

struct QOR_FRAMEWORK_API QORUserLimits {
  int maxNameLength = 0;
};

enum : int {
  QOR_USERM_NOT_FOUND = 503,
};

class QOR_FRAMEWORK_API QORUserM {
 public:
  virtual ~QORUserM();
  /* 1 */ virtual int groupDelUser(const QORGroupNameID& group, const QORUserNameID& user) = 0;
  /* 2 */ virtual int addUser(const QORUser& user, const std::string& password) = 0;
  /* 3 */ virtual int delUser(const QORUserNameID& user) = 0;
  /* 4 */ virtual int editUser(const QORUserNameID& user, const QORUser& record,
                               const std::string& password) = 0;
  /* 5 */ virtual int delGroup(const QORGroupNameID& group) = 0;
  /* 6 */ virtual int addGroup(const QORGroup& group) = 0;
  // Users of that name, or all for an empty name: 0, 503 when none has that name, another
  // code (with the error message set) on failure. The list is appended to.
  /* 7 */ virtual int getUser(std::vector<QORUser>* out, const QORUserNameID& key) = 0;
  /* 8 */ virtual int groupAddUser(const QORGroupNameID& group, const QORUserNameID& user) = 0;
  /* 9 */ virtual int getGroup(std::vector<QORGroup>* out, const QORGroupNameID& key) = 0;
  /* 10 */ virtual int editGroup(const QORGroupNameID& group, const QORGroup& record) = 0;
  /* 11 */ virtual int groupSetUsers(const QORGroupNameID& group,
                                     const std::vector<QORUserNameID>& users) = 0;
  /* 12 */ virtual int getLimits(QORUserLimits* out) = 0;
  // Checks the password of the account; on success 0 and the token's userSid and groupSids are
  // set (the user's SID; the SIDs of its primary and supplementary groups), its name untouched.
  // On failure a non-zero code, and the error message says why (never the password).
  /* 13 */ virtual int authenticate(QORToken* token, const QORUserNameID& user,
                                    const std::string& password, const std::string& extra) = 0;
  // Every user, as getUser with an empty key lists them, each handed to `visit` as it is read
  // (the visitor may take its texts). `visit` answers 0 to go on; any other value ends the walk
  // (no further user is visited) and is answered. Otherwise 0, or getUser's failure codes. This
  // default lists them all with getUser first; a manager that reads one record at a time
  // overrides it, so that a listing holds one user at a time, not all of them.
  /* 14 */ virtual int visitUsers(const std::function<int(QORUser&)>& visit);
  // The same walk with each user shown in place (QORUserView), for a listing that only reads
  // the fields: no record is made and freed per user. Answers as visitUsers. This default
  // shows the users of visitUsers, so that a manager overriding only that one streams here too.
  /* 15 */ virtual int visitUserViews(const std::function<int(const QORUserView&)>& visit);
};

class QOR_FRAMEWORK_API QORUserMLocal : public QORUserM {
 public:
  explicit QORUserMLocal(QORAccessProviderPtr accessProvider);
  ~QORUserMLocal() override;

  int groupDelUser(const QORGroupNameID& group, const QORUserNameID& user) override;
  int addUser(const QORUser& user, const std::string& password) override;
  int delUser(const QORUserNameID& user) override;
  int editUser(const QORUserNameID& user, const QORUser& record,
               const std::string& password) override;
  int delGroup(const QORGroupNameID& group) override;
  int addGroup(const QORGroup& group) override;
  int getUser(std::vector<QORUser>* out, const QORUserNameID& key) override;
  int groupAddUser(const QORGroupNameID& group, const QORUserNameID& user) override;
  int getGroup(std::vector<QORGroup>* out, const QORGroupNameID& key) override;
  int editGroup(const QORGroupNameID& group, const QORGroup& record) override;
  int groupSetUsers(const QORGroupNameID& group, const std::vector<QORUserNameID>& users) override;
  int getLimits(QORUserLimits* out) override;
  int authenticate(QORToken* token, const QORUserNameID& user, const std::string& password,
                   const std::string& extra) override;
  // Reads the group database first, into an index of the groups of each member name, and the
  // user database into a compact text; then hands on each user in NSS's order, outside the
  // enumeration's lock (a visitor may wait for its reader without stalling other listings).
  int visitUsers(const std::function<int(QORUser&)>& visit) override;
  int visitUserViews(const std::function<int(const QORUserView&)>& visit) override;

 private:
  QORAccessProviderPtr accessProvider_;
};
