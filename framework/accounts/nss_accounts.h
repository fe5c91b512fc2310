// Reading the operating system's users and groups through NSS.
//
// Every call grows its buffer until the entry fits, so long member lists or GECOS fields are
// read whole. Lookups start in a buffer on the stack, so an ordinary entry costs no heap block.
// Entries are handed to a visitor while they live in that buffer, so a caller copies only what
// it keeps; the value forms below copy the whole entry. Enumerations hold a process-wide lock
// because setpwent/getpwent_r share one cursor per process: a visitor must not enumerate, nor
// ask for a group list (groupIdsOf takes the same lock: some modules walk that cursor for it).
// Internal to the framework: the public faces are account_lookup.h and user_manager.h.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor_nss {

// A callable borrowed for the length of one call, so that the entry can be visited without a
// heap block or a copy.
template <typename Entry>
class Visitor {
 public:
  template <typename F,
            typename = std::enable_if_t<!std::is_same<std::decay_t<F>, Visitor>::value &&
                                        std::is_invocable<F&, const Entry&>::value>>
  Visitor(F&& f)  // NOLINT: implicit, so that a lambda is passed as it stands
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, const Entry& e) { (*static_cast<std::remove_reference_t<F>*>(o))(e); }) {}
  void operator()(const Entry& e) const { call_(object_, e); }

 private:
  void* object_;
  void (*call_)(void*, const Entry&);
};

struct User {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string gecos;
};

struct Group {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;
};

enum class Result { Found, NotFound, Failed };

// A text field of an entry; some modules leave one null.
inline const char* text(const char* s) { return s != nullptr ? s : ""; }

// Single lookups; `use` sees the entry when it is Found. On Failed, *error holds the
// errno-style reason. Names are C strings: the caller has refused names holding a NUL.
Result userByName(const char* name, Visitor<passwd> use, int* error);
Result userById(uint32_t uid, Visitor<passwd> use, int* error);
Result groupByName(const char* name, Visitor<group> use, int* error);
Result groupById(uint32_t gid, Visitor<group> use, int* error);

// The same, copied into values.
Result userByName(const std::string& name, User* out, int* error);
Result groupByName(const std::string& name, Group* out, int* error);
Result groupById(uint32_t gid, Group* out, int* error);

// Whole databases, each entry visited in the order NSS gives them. 0, or an errno-style reason
// on failure.
int eachUser(Visitor<passwd> visit);
int eachGroup(Visitor<group> visit);

// The groups `name` belongs to, its primary group `gid` included (getgrouplist). 0, or an
// errno-style reason.
int groupIdsOf(const std::string& name, uint32_t gid, std::vector<uint32_t>* out);

// The text of an errno-style reason, for error messages.
std::string reasonText(int error);

}  // namespace qor_nss
