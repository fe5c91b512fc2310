#include "framework/nss_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qor_nss {
namespace {

// Enough for every ordinary entry at the first try; a group with thousands of members makes
// the buffer grow, up to a bound that no sane database reaches.
constexpr size_t kFirstBufferSize = 16 * 1024;
constexpr size_t kMaxBufferSize = 64 * 1024 * 1024;

std::mutex& enumerationLock() {
  static std::mutex lock;
  return lock;
}

User copyUser(const passwd& pw) {
  User u;
  u.name = pw.pw_name != nullptr ? pw.pw_name : "";
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  return u;
}

Group copyGroup(const group& gr) {
  Group g;
  g.name = gr.gr_name != nullptr ? gr.gr_name : "";
  g.gid = gr.gr_gid;
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
  return g;
}

// The reentrant lookups answer 0 with no result for "no such entry"; some NSS modules answer
// one of these codes instead, which means the same.
bool meansNotFound(int rc) {
  return rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

// Runs one reentrant lookup, growing the buffer while it is too small.
template <typename Entry, typename Call, typename Copy, typename Out>
Result lookup(Call call, Copy copy, Out* out, int* error) {
  std::vector<char> buffer(kFirstBufferSize);
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kMaxBufferSize) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && result != nullptr) {
      *out = copy(*result);
      return Result::Found;
    }
    if (rc == 0 || meansNotFound(rc)) return Result::NotFound;
    if (error != nullptr) *error = rc;
    return Result::Failed;
  }
}

// Walks a database with its get*ent_r, growing the buffer on ERANGE (the entry is not lost:
// the next call returns it again).
template <typename Entry, typename Next, typename Copy, typename Value>
int enumerate(Next next, Copy copy, std::vector<Value>* out) {
  std::vector<char> buffer(kFirstBufferSize);
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    const int rc = next(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kMaxBufferSize) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && result == nullptr)) return 0;
    if (rc != 0) return rc;
    out->push_back(copy(*result));
  }
}

}  // namespace

Result userByName(const std::string& name, User* out, int* error) {
  return lookup<passwd>(
      [&](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name.c_str(), e, b, n, r); },
      copyUser, out, error);
}

Result userById(uint32_t uid, User* out, int* error) {
  return lookup<passwd>(
      [&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
      copyUser, out, error);
}

Result groupByName(const std::string& name, Group* out, int* error) {
  return lookup<group>(
      [&](group* e, char* b, size_t n, group** r) { return getgrnam_r(name.c_str(), e, b, n, r); },
      copyGroup, out, error);
}

Result groupById(uint32_t gid, Group* out, int* error) {
  return lookup<group>(
      [&](group* e, char* b, size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); },
      copyGroup, out, error);
}

int allUsers(std::vector<User>* out) {
  std::lock_guard<std::mutex> hold(enumerationLock());
  setpwent();
  const int rc = enumerate<passwd>(
      [](passwd* e, char* b, size_t n, passwd** r) { return getpwent_r(e, b, n, r); }, copyUser,
      out);
  endpwent();
  return rc;
}

int allGroups(std::vector<Group>* out) {
  std::lock_guard<std::mutex> hold(enumerationLock());
  setgrent();
  const int rc = enumerate<group>(
      [](group* e, char* b, size_t n, group** r) { return getgrent_r(e, b, n, r); }, copyGroup,
      out);
  endgrent();
  return rc;
}

int groupIdsOf(const std::string& name, uint32_t gid, std::vector<uint32_t>* out) {
  int count = 32;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::vector<gid_t> ids(static_cast<size_t>(count));
    int n = count;
    if (getgrouplist(name.c_str(), gid, ids.data(), &n) >= 0) {
      out->assign(ids.begin(), ids.begin() + n);
      return 0;
    }
    // Too small: n now holds what is needed (older C libraries leave it unchanged).
    count = n > count ? n : count * 2;
  }
  return ERANGE;
}

std::string reasonText(int error) {
  char text[256] = {0};
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* s = strerror_r(error, text, sizeof text);
  return s != nullptr ? s : "unknown error";
}

}  // namespace qor_nss
