#include "framework/accounts/nss_accounts.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qor_nss {
namespace {

// A lookup starts on the stack, which holds every ordinary entry; a group with many members
// moves to the heap and grows, up to a bound that no sane database reaches.
constexpr size_t kStackBufferSize = 4 * 1024;
constexpr size_t kFirstHeapBufferSize = 16 * 1024;
constexpr size_t kMaxBufferSize = 64 * 1024 * 1024;

std::mutex& enumerationLock() {
  static std::mutex lock;
  return lock;
}

// The reentrant lookups answer 0 with no result for "no such entry"; some NSS modules answer
// one of these codes instead, which means the same.
bool meansNotFound(int rc) {
  return rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

// The entry did not fit the buffer. Some NSS modules answer -1 and set errno instead of
// returning the code; errno is read right after the call.
bool tooSmall(int rc) { return rc == ERANGE || (rc == -1 && errno == ERANGE); }

// The buffer of one lookup: the stack first, the heap once an entry does not fit.
class GrowingBuffer {
 public:
  char* data() { return heap_.empty() ? stack_ : heap_.data(); }
  size_t size() const { return heap_.empty() ? sizeof stack_ : heap_.size(); }
  // False once the bound is reached.
  bool grow() {
    if (size() >= kMaxBufferSize) return false;
    heap_.resize(heap_.empty() ? kFirstHeapBufferSize : heap_.size() * 2);
    return true;
  }

 private:
  char stack_[kStackBufferSize];
  std::vector<char> heap_;
};

// Runs one reentrant lookup, growing the buffer while it is too small.
template <typename Entry, typename Call>
Result lookup(Call call, Visitor<Entry> use, int* error) {
  GrowingBuffer buffer;
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &result);
    if (tooSmall(rc) && buffer.grow()) continue;
    if (rc == 0 && result != nullptr) {
      use(*result);
      return Result::Found;
    }
    if (rc == 0 || meansNotFound(rc)) return Result::NotFound;
    if (error != nullptr) *error = rc;
    return Result::Failed;
  }
}

// Walks a database with its get*ent_r, growing the buffer on ERANGE (the entry is not lost:
// the next call returns it again).
template <typename Entry, typename Next>
int enumerate(Next next, Visitor<Entry> visit) {
  std::vector<char> buffer(kFirstHeapBufferSize);
  for (;;) {
    Entry entry{};
    Entry* result = nullptr;
    const int rc = next(&entry, buffer.data(), buffer.size(), &result);
    if (tooSmall(rc) && buffer.size() < kMaxBufferSize) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && result == nullptr)) return 0;
    if (rc != 0) return rc;
    visit(*result);
  }
}

void copyUser(const passwd& pw, User* u) {
  u->name = text(pw.pw_name);
  u->uid = pw.pw_uid;
  u->gid = pw.pw_gid;
  u->gecos = text(pw.pw_gecos);
}

void copyGroup(const group& gr, Group* g) {
  g->name = text(gr.gr_name);
  g->gid = gr.gr_gid;
  g->members.clear();
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g->members.emplace_back(*m);
}

}  // namespace

Result userByName(const char* name, Visitor<passwd> use, int* error) {
  return lookup<passwd>(
      [&](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name, e, b, n, r); }, use,
      error);
}

Result userById(uint32_t uid, Visitor<passwd> use, int* error) {
  return lookup<passwd>(
      [&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); }, use,
      error);
}

Result groupByName(const char* name, Visitor<group> use, int* error) {
  return lookup<group>(
      [&](group* e, char* b, size_t n, group** r) { return getgrnam_r(name, e, b, n, r); }, use,
      error);
}

Result groupById(uint32_t gid, Visitor<group> use, int* error) {
  return lookup<group>(
      [&](group* e, char* b, size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); }, use,
      error);
}

Result userByName(const std::string& name, User* out, int* error) {
  return userByName(name.c_str(), [out](const passwd& pw) { copyUser(pw, out); }, error);
}

Result groupByName(const std::string& name, Group* out, int* error) {
  return groupByName(name.c_str(), [out](const group& gr) { copyGroup(gr, out); }, error);
}

Result groupById(uint32_t gid, Group* out, int* error) {
  return groupById(gid, [out](const group& gr) { copyGroup(gr, out); }, error);
}

int eachUser(Visitor<passwd> visit) {
  std::lock_guard<std::mutex> hold(enumerationLock());
  setpwent();
  const int rc = enumerate<passwd>(
      [](passwd* e, char* b, size_t n, passwd** r) { return getpwent_r(e, b, n, r); }, visit);
  endpwent();
  return rc;
}

int eachGroup(Visitor<group> visit) {
  std::lock_guard<std::mutex> hold(enumerationLock());
  setgrent();
  const int rc = enumerate<group>(
      [](group* e, char* b, size_t n, group** r) { return getgrent_r(e, b, n, r); }, visit);
  endgrent();
  return rc;
}

// Under the enumeration lock too: NSS modules may answer getgrouplist by walking the group
// database with the process's one cursor (nss_wrapper does), so that a group list taken while
// another thread enumerates would lose groups, and the enumeration its place.
int groupIdsOf(const std::string& name, uint32_t gid, std::vector<uint32_t>* out) {
  std::lock_guard<std::mutex> hold(enumerationLock());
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
