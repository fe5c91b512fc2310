// Per thread for the reason the login notice is: a request runs on one thread.
#include "framework/requests/known_login.h"

#include <utility>

namespace {

struct KnownLogins {
  bool inScope = false;
  std::vector<QORKnownLogin> offers;
  std::vector<QORKnownLoginReport> reports;
};

thread_local KnownLogins current;

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Finds the realm's report or appends an empty one, so several reports about one realm merge into
// a single entry. The pointer holds only until the next append, which may move the vector's
// elements; the callers use it at once.
QORKnownLoginReport* reportOf(const QORGUID& realmId) {
  if (!current.inScope) return nullptr;
  for (QORKnownLoginReport& r : current.reports) {
    if (r.realmId == realmId) return &r;
  }
  current.reports.push_back(QORKnownLoginReport());
  current.reports.back().realmId = realmId;
  return &current.reports.back();
}

}  // namespace

QORKnownLoginScope::QORKnownLoginScope(std::vector<QORKnownLogin> offers) {
  // Scopes on one thread must not overlap: opening one replaces the whole state, and closing one
  // clears it.
  current = KnownLogins();
  current.inScope = true;
  current.offers = std::move(offers);
}

QORKnownLoginScope::~QORKnownLoginScope() { current = KnownLogins(); }

// The reference leads into the thread's own state: read or copy it before the scope ends, on the
// thread that opened it.
const std::vector<QORKnownLoginReport>& QORKnownLoginScope::reports() const {
  return current.reports;
}

// The first offer matching both realm and name wins; the pointer is good until the scope ends.
const QORKnownLogin* knownLoginFor(const QORGUID& realmId, const std::string& name) {
  for (const QORKnownLogin& offer : current.offers) {
    if (offer.realmId == realmId && sameName(offer.name, name)) return &offer;
  }
  return nullptr;
}

void reportKnownLoginBound(const QORGUID& realmId) {
  if (QORKnownLoginReport* r = reportOf(realmId)) r->boundKnown = true;
}

void reportKnownLoginStale(const QORGUID& realmId) {
  if (QORKnownLoginReport* r = reportOf(realmId)) r->stale = true;
}

void reportLoginEntry(const QORGUID& realmId, const std::string& dn) {
  if (QORKnownLoginReport* r = reportOf(realmId)) r->boundDn = dn;
}
