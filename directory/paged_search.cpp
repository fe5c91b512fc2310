/*
 * Reads search results page by page and hands each entry to a callback, ending with a failure
 * rather than passing off a shortened listing as complete. pagedSearch sends the request, lets
 * ListingPages judge the page, visits its entries and carries the server's cookie into the next
 * request. searchTogether does this for several listings in turn on one connection and stops at
 * the first failure.
 */
#include "directory/paged_search.h"

#include <string>
#include <utility>

#include "directory/entry_view.h"

namespace {

// Pages in a row without entries after which a server is taken to page in circles.
constexpr int kMaxEmptyPages = 3;

}  // namespace

DirectoryResult ListingPages::afterPage(const DirectoryResult& result, size_t entries,
                                        const std::string& cookie, bool* more) {
  *more = false;
  if (result.status == DirectoryStatus::kSizeLimitExceeded) {
    return DirectoryResult::failure(
        result.status, "the server's size limit cut the listing short after " +
                           std::to_string(seen_ + entries) + " entries (" + result.text +
                           "); the listing is not answered");
  }
  if (!result.ok()) return result;
  seen_ += entries;
  // An empty cookie marks the last page, so a listing that ends on an empty page is not counted
  // against the server.
  if (cookie.empty()) return result;
  // A server that hands out cookies without entries would keep us paging forever.
  emptyPages_ = entries == 0 ? emptyPages_ + 1 : 0;
  // Three empty pages in a row are tolerated and the fourth fails; a page with entries sets the
  // count back to 0.
  if (emptyPages_ > kMaxEmptyPages) {
    return DirectoryResult::failure(DirectoryStatus::kFailed,
                                    "the server keeps paging without returning entries");
  }
  *more = true;
  return result;
}

DirectoryResult pagedSearch(DirectoryConnection& connection, SearchRequest request, int pageSize,
                            const std::function<void(DirectoryEntry&)>& visit,
                            const std::function<bool()>& stopped) {
  request.pageSize = pageSize;
  request.cookie.clear();
  ListingPages pages;
  for (;;) {
    SearchPage page;
    const DirectoryResult r = connection.search(request, &page);
    bool more = false;
    // Judged before the visits, so entries of a failed page never reach the callback.
    const DirectoryResult checked = pages.afterPage(r, page.entries.size(), page.cookie, &more);
    if (!checked.ok()) return checked;
    for (DirectoryEntry& entry : page.entries) {
      visit(entry);
      // Asked only after a visit, so a listing without entries never asks it.
      if (stopped && stopped()) return listingStopped();
    }
    if (!more) return checked;
    request.cookie = std::move(page.cookie);
  }
}

// Without requests of its own in flight, a connection reads the listings one after the other.
DirectoryResult DirectoryConnection::searchTogether(const std::vector<Listing>& listings,
                                                    int pageSize) {
  EntryView view;
  for (const Listing& listing : listings) {
    const auto visit = [&](DirectoryEntry& entry) {
      view.assign(entry);
      listing.visit(view);
    };
    const DirectoryResult r =
        pagedSearch(*this, listing.request, pageSize, visit, listing.stopped);
    if (!r.ok()) return r;
  }
  return DirectoryResult::success();
}
