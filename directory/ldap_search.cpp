// Searches over the connection: one page at a time (search) and listings read as their
// entries arrive, several on connections of their own at once (searchTogether).
#include "directory/ldap_connection.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "directory/entry_view.h"
#include "directory/ldap_calls.h"
#include "directory/paged_search.h"
#include "framework/base/log.h"
#include "framework/base/string_util.h"

using ldap_calls::describe;
using ldap_calls::Message;
using ldap_calls::SigpipeBlock;
using ldap_calls::socketFailure;
using ldap_calls::statusOf;
using ldap_calls::timevalOf;

namespace {

int scopeOf(SearchScope scope) {
  switch (scope) {
    case SearchScope::kBase:
      return LDAP_SCOPE_BASE;
    case SearchScope::kOneLevel:
      return LDAP_SCOPE_ONELEVEL;
    case SearchScope::kSubtree:
      break;
  }
  return LDAP_SCOPE_SUBTREE;
}

// The values of the attribute whose type was just read: a SET OF octet strings, each read in
// place (LBER_BV_NOTERM: nothing is written into the message). False for an answer that is not
// one.
bool readValues(BerElement* ber, EntryView* entry) {
  ber_len_t length = 0;
  char* end = nullptr;
  for (ber_tag_t tag = ber_first_element(ber, &length, &end); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &length, end)) {
    berval value = {0, nullptr};
    if (ber_get_stringbv(ber, &value, LBER_BV_NOTERM) == LBER_DEFAULT) return false;
    entry->addValue(std::string_view(value.bv_val, value.bv_len));
  }
  return true;
}

// One pass over the entry's attributes, nothing copied but the DN: names and values are read
// where the message holds them (libldap's own reader allocates an array of values for each
// attribute), so the view points into `message`, which must outlive it. The attribute list
// ends where the next element is no attribute (a SEQUENCE), or at an answer that cannot be
// read. An entry whose DN cannot be read is an empty view.
void readEntry(LDAP* handle, LDAPMessage* message, EntryView* entry) {
  BerElement* ber = nullptr;
  berval dn = {0, nullptr};
  if (ldap_get_dn_ber(handle, message, &ber, &dn) != LDAP_SUCCESS) {
    if (ber != nullptr) ber_free(ber, 0);
    entry->start(std::string_view());
    entry->finish();
    return;
  }
  entry->start(std::string_view(dn.bv_val, dn.bv_len));
  ber_len_t length = 0;
  while (ber_peek_tag(ber, &length) == LBER_SEQUENCE) {
    berval name = {0, nullptr};
    if (ber_scanf(ber, "{m", &name) == LBER_ERROR || name.bv_val == nullptr) break;
    entry->addAttribute(std::string_view(name.bv_val, name.bv_len));
    if (!readValues(ber, entry)) break;
  }
  ber_free(ber, 0);
  entry->finish();
}

// The cookie of a paged-results answer among the result's controls; empty when the server
// sent none (the last page, or a server that ignores the control).
std::string cookieOf(LDAP* handle, LDAPControl** controls) {
  std::string cookie;
  if (LDAPControl* page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)) {
    ber_int_t estimate = 0;
    berval value = {0, nullptr};
    if (ldap_parse_pageresponse_control(handle, page, &estimate, &value) == LDAP_SUCCESS) {
      if (value.bv_val != nullptr) cookie.assign(value.bv_val, value.bv_len);
      ber_memfree(value.bv_val);
    }
  }
  return cookie;
}

std::string pageCookie(LDAP* handle, LDAPMessage* result) {
  LDAPControl** controls = nullptr;
  if (ldap_parse_result(handle, result, nullptr, nullptr, nullptr, nullptr, &controls, 0) !=
      LDAP_SUCCESS) {
    return std::string();
  }
  std::string cookie = cookieOf(handle, controls);
  ldap_controls_free(controls);
  return cookie;
}

// The attributes of a request as libldap takes them; they point into the request.
class AttributeNames {
 public:
  explicit AttributeNames(const SearchRequest& request) {
    static char kAll[] = "*";
    static char kNone[] = "1.1";
    if (request.allAttributes) names_.push_back(kAll);
    for (const std::string& a : request.attributes) names_.push_back(const_cast<char*>(a.c_str()));
    if (names_.empty()) names_.push_back(kNone);
    names_.push_back(nullptr);
  }
  char** get() { return names_.data(); }

 private:
  std::vector<char*> names_;
};

// Sends one page of a listing (the first when `cookie` is empty) without waiting for it; its
// message id in *msgid. libldap's result code.
int sendPage(LDAP* handle, const SearchRequest& request, int pageSize, const std::string& cookie,
             int timeoutMs, int* msgid) {
  berval value;
  value.bv_len = cookie.size();
  value.bv_val = const_cast<char*>(cookie.data());
  LDAPControl* pageControl = nullptr;
  int rc = ldap_create_page_control(handle, pageSize, cookie.empty() ? nullptr : &value, 0,
                                    &pageControl);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPControl* controls[] = {pageControl, nullptr};
  AttributeNames attributes(request);
  timeval timeout = timevalOf(timeoutMs);
  rc = ldap_search_ext(handle, request.base.c_str(), scopeOf(request.scope),
                       request.filter.c_str(), attributes.get(), 0, controls, nullptr, &timeout,
                       LDAP_NO_LIMIT, msgid);
  ldap_control_free(pageControl);
  return rc;
}

}  // namespace

DirectoryResult LdapConnection::search(const SearchRequest& request, SearchPage* page) {
  SigpipeBlock guard;
  bool fresh = false;
  if (!handle_) {
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    fresh = true;
  }
  DirectoryResult r = searchOn(handle_, request, page);
  noteTimeout(r);
  // A server that restarted, or dropped an idle connection, answers the next request on it with
  // "server down" at once: open again and repeat, once. A later page cannot be repeated: its
  // cookie belongs to the connection that is gone.
  if (r.status == DirectoryStatus::kUnreachable && !fresh && request.cookie.empty()) {
    handle_.reset();
    page->entries.clear();
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    r = searchOn(handle_, request, page);
    noteTimeout(r);
  }
  while (request.cookie.empty() && mayMoveOn(r)) {
    page->entries.clear();
    const DirectoryResult opened = moveOn(r);
    if (!opened.ok()) return opened;
    r = searchOn(handle_, request, page);
    noteTimeout(r);
  }
  dropIfLost(r);
  return r;
}

DirectoryResult LdapConnection::searchOn(Handle& handle, const SearchRequest& request,
                                         SearchPage* page) const {
  AttributeNames attributes(request);
  LDAP* ld = handle.get();

  LDAPControl* pageControl = nullptr;
  if (request.pageSize > 0) {
    berval cookie;
    cookie.bv_len = request.cookie.size();
    cookie.bv_val = const_cast<char*>(request.cookie.data());
    const int rc = ldap_create_page_control(
        ld, request.pageSize, request.cookie.empty() ? nullptr : &cookie, 0, &pageControl);
    if (rc != LDAP_SUCCESS) {
      return DirectoryResult::failure(
          DirectoryStatus::kFailed, "cannot make the paged-results control: " + describe(rc, ld));
    }
  }
  LDAPControl* controls[] = {pageControl, nullptr};
  timeval timeout = timevalOf(options_.operationTimeoutMs);
  LDAPMessage* raw = nullptr;
  handle.arm(options_.operationTimeoutMs);
  int rc = ldap_search_ext_s(ld, request.base.c_str(), scopeOf(request.scope),
                                   request.filter.c_str(), attributes.get(), 0,
                                   pageControl != nullptr ? controls : nullptr, nullptr, &timeout,
                                   request.sizeLimit > 0 ? request.sizeLimit : LDAP_NO_LIMIT, &raw);
  const int error = errno;
  Message result(raw);
  if (pageControl != nullptr) ldap_control_free(pageControl);

  page->entries.clear();
  page->cookie.clear();
  if (result) {
    EntryView view;
    for (LDAPMessage* e = ldap_first_entry(ld, result.get()); e != nullptr;
         e = ldap_next_entry(ld, e)) {
      readEntry(ld, e, &view);
      page->entries.push_back(view.toEntry());
    }
    if (rc == LDAP_SUCCESS && request.pageSize > 0) page->cookie = pageCookie(ld, result.get());
  }
  // The limit the request set is an answer, not a failure: the caller asked for no more.
  if (rc == LDAP_SIZELIMIT_EXCEEDED && request.sizeLimit > 0 &&
      page->entries.size() >= static_cast<size_t>(request.sizeLimit)) {
    rc = LDAP_SUCCESS;
  }
  if (rc != LDAP_SUCCESS) {
    const DirectoryResult lost = socketFailure(handle.deadline(), error,
                                               options_.operationTimeoutMs,
                                               options_.maxMessageBytes, serverText());
    if (!lost.ok()) return lost;
    return DirectoryResult::failure(statusOf(rc), serverText() + ": " + describe(rc, ld));
  }
  return DirectoryResult::success();
}

// Every listing after the first goes on a service connection of its own to the same server:
// a server may keep one paged search per connection only (slapd does), and a new one would end
// the other's. Should such a connection not open, the listings run one after the other on the
// service connection. Like search(): a connection that the server dropped answers at once with
// "server down"; the connections are opened again and the listings repeated, once, as long as
// nothing of them has been read; and a server that timed out before anything of them was read
// is left for the next.
DirectoryResult LdapConnection::searchTogether(const std::vector<Listing>& listings,
                                               int pageSize) {
  if (listings.empty()) return DirectoryResult::success();
  SigpipeBlock guard;
  bool fresh = false;
  if (!handle_) {
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    fresh = true;
  }
  bool progressed = false;
  DirectoryResult r = listOnAll(listings, pageSize, &progressed);
  noteTimeout(r);
  if (r.status == DirectoryStatus::kUnreachable && !fresh && !progressed) {
    handle_.reset();
    DirectoryResult opened = open();
    if (!opened.ok()) return opened;
    r = listOnAll(listings, pageSize, &progressed);
    noteTimeout(r);
  }
  while (!progressed && mayMoveOn(r)) {
    const DirectoryResult opened = moveOn(r);
    if (!opened.ok()) return opened;
    r = listOnAll(listings, pageSize, &progressed);
    noteTimeout(r);
  }
  if (r.status == DirectoryStatus::kUnreachable || r.status == DirectoryStatus::kTimedOut ||
      !handle_.connected()) {
    handle_.reset();
    extra_.clear();
  }
  return r;
}

DirectoryResult LdapConnection::listOnAll(const std::vector<Listing>& listings, int pageSize,
                                          bool* progressed) {
  std::vector<Handle*> handles = {&handle_};
  for (size_t i = 1; i < listings.size(); ++i) {
    if (extra_.size() < i) {
      Handle extra;
      Reach reach = Reach::kNotTried;
      const DirectoryResult r = connectTo(options_.servers[current_], options_.bindDn,
                                          options_.password, true, &extra, nullptr, &reach);
      report(current_, r, reach);
      if (!r.ok()) break;
      extra_.push_back(std::move(extra));
    }
    handles.push_back(&extra_[i - 1]);
  }
  if (handles.size() == listings.size()) return listOn(handles, listings, pageSize, progressed);
  for (const Listing& listing : listings) {
    const DirectoryResult r = listOn({&handle_}, {listing}, pageSize, progressed);
    if (!r.ok()) return r;
  }
  return DirectoryResult::success();
}

namespace {

// One listing of searchTogether while its pages are read.
struct ListingInFlight {
  LDAP* handle = nullptr;
  SocketDeadline* socket = nullptr;  // of handle
  int msgid = -1;      // of the page requested last; -1 once the listing is done
  size_t entries = 0;  // of that page so far
  std::chrono::steady_clock::time_point deadline;  // for that page
  ListingPages pages;
  size_t referrals = 0;       // search references met, none followed
  std::string firstReferral;  // the URL of the first
};

// Longest referral URL that a log line shows whole.
constexpr size_t kShownReferralBytes = 200;

// A search reference: a subtree of the listing that the server says another server holds.
// It is not followed (LDAP_OPT_REFERRALS is off): that server is nobody's choice, and libldap
// would bind to it anonymously.
void noteReferral(LDAP* handle, LDAPMessage* reference, ListingInFlight* f) {
  if (f->referrals++ > 0) return;
  char** urls = nullptr;
  if (ldap_parse_reference(handle, reference, &urls, nullptr, 0) == LDAP_SUCCESS &&
      urls != nullptr && urls[0] != nullptr) {
    f->firstReferral = urls[0];
  }
  ldap_memvfree(reinterpret_cast<void**>(urls));
  if (f->firstReferral.empty()) f->firstReferral = "(a URL the client library cannot read)";
  if (f->firstReferral.size() > kShownReferralBytes) {
    f->firstReferral = f->firstReferral.substr(0, kShownReferralBytes) + "...";
  }
}

// A complete listing is still not the whole directory when it met referrals: say so.
void reportReferrals(const std::string& server, const SearchRequest& request,
                     const ListingInFlight& f) {
  if (f.referrals == 0) return;
  const std::string more =
      f.referrals > 1 ? " (" + std::to_string(f.referrals) + " referrals in all)" : "";
  Log("Directory %s: listing under %s: a referral to %s is not followed: the entries there are "
      "not listed%s",
      server.c_str(), request.base.c_str(), f.firstReferral.c_str(), more.c_str());
}

// Waits until one of the connections of listings in flight has something to read, or until
// `deadline`.
void awaitAny(const std::vector<ListingInFlight>& flights,
              std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> fds;
  for (const ListingInFlight& f : flights) {
    int fd = -1;
    if (f.msgid >= 0 && ldap_get_option(f.handle, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS &&
        fd >= 0) {
      fds.push_back(pollfd{fd, POLLIN, 0});
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left > 0) ::poll(fds.data(), fds.size(), static_cast<int>(left));
}

}  // namespace

// Listing i runs on handles[i], one page request open at a time. The answers are read as they
// come, one message at a time, whichever listing they belong to, so the server works on every
// listing while the entries are handed on. Each page must end within the operation timeout.
DirectoryResult LdapConnection::listOn(const std::vector<Handle*>& handles,
                                       const std::vector<Listing>& listings, int pageSize,
                                       bool* progressed) const {
  using Clock = std::chrono::steady_clock;
  std::vector<ListingInFlight> flights(listings.size());
  EntryView entry;
  auto abandonAll = [&] {
    for (ListingInFlight& f : flights) {
      if (f.msgid >= 0) ldap_abandon_ext(f.handle, f.msgid, nullptr, nullptr);
      f.msgid = -1;
    }
  };
  // `error`: errno right after the failed call.
  auto failure = [&](const ListingInFlight& f, int rc, int error) {
    const DirectoryResult lost = socketFailure(*f.socket, error, options_.operationTimeoutMs,
                                               options_.maxMessageBytes, serverText());
    abandonAll();
    if (!lost.ok()) return lost;
    return DirectoryResult::failure(statusOf(rc), serverText() + ": " + describe(rc, f.handle));
  };
  // The page's reads and writes have the page's time, the rest of a message begun included.
  auto send = [&](ListingInFlight& f, const Listing& listing, const std::string& cookie) {
    f.entries = 0;
    f.deadline = Clock::now() + std::chrono::milliseconds(options_.operationTimeoutMs);
    f.socket->arm(options_.operationTimeoutMs);
    errno = 0;
    return sendPage(f.handle, listing.request, pageSize, cookie, options_.operationTimeoutMs,
                    &f.msgid);
  };
  for (size_t i = 0; i < listings.size(); ++i) {
    flights[i].handle = handles[i]->get();
    flights[i].socket = &handles[i]->deadline();
    const int rc = send(flights[i], listings[i], std::string());
    if (rc != LDAP_SUCCESS) return failure(flights[i], rc, errno);
  }
  size_t open = listings.size();
  while (open > 0) {
    bool read = false;
    for (size_t i = 0; i < flights.size(); ++i) {
      ListingInFlight& f = flights[i];
      while (f.msgid >= 0) {
        timeval now = {0, 0};  // only what has come already
        LDAPMessage* raw = nullptr;
        const int type = ldap_result(f.handle, f.msgid, LDAP_MSG_ONE, &now, &raw);
        const int error = errno;
        Message message(raw);
        if (type == 0) break;
        if (type < 0) {
          int rc = LDAP_SERVER_DOWN;
          ldap_get_option(f.handle, LDAP_OPT_RESULT_CODE, &rc);
          return failure(f, rc == LDAP_SUCCESS ? LDAP_SERVER_DOWN : rc, error);
        }
        read = true;
        *progressed = true;
        if (type == LDAP_RES_SEARCH_ENTRY) {
          readEntry(f.handle, message.get(), &entry);
          ++f.entries;
          listings[i].visit(entry);
          if (listings[i].stopped && listings[i].stopped()) {
            abandonAll();
            return listingStopped();
          }
          continue;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
          noteReferral(f.handle, message.get(), &f);
          continue;
        }
        if (type != LDAP_RES_SEARCH_RESULT) continue;
        int rc = LDAP_SUCCESS;
        LDAPControl** controls = nullptr;
        const int parsed = ldap_parse_result(f.handle, message.get(), &rc, nullptr, nullptr,
                                             nullptr, &controls, 0);
        if (parsed != LDAP_SUCCESS) rc = parsed;
        const std::string cookie =
            rc == LDAP_SUCCESS ? cookieOf(f.handle, controls) : std::string();
        ldap_controls_free(controls);
        const DirectoryResult page =
            rc == LDAP_SUCCESS
                ? DirectoryResult::success()
                : DirectoryResult::failure(statusOf(rc),
                                           serverText() + ": " + describe(rc, f.handle));
        bool more = false;
        const DirectoryResult checked = f.pages.afterPage(page, f.entries, cookie, &more);
        f.msgid = -1;
        if (!checked.ok()) {
          abandonAll();
          return checked;
        }
        if (!more) {
          reportReferrals(serverText(), listings[i].request, f);
          --open;
          break;
        }
        rc = send(f, listings[i], cookie);
        if (rc != LDAP_SUCCESS) return failure(f, rc, errno);
      }
    }
    if (read || open == 0) continue;
    Clock::time_point deadline = Clock::time_point::max();
    for (const ListingInFlight& f : flights) {
      if (f.msgid >= 0 && f.deadline < deadline) deadline = f.deadline;
    }
    if (Clock::now() >= deadline) return failure(flights.front(), LDAP_TIMEOUT, 0);
    awaitAny(flights, deadline);
  }
  return DirectoryResult::success();
}
