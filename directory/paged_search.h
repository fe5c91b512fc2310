// Listings in pages (the paged-results control of RFC 2696), so that a server's size limit on
// one search never cuts a listing of 100,000 entries short. A server that answers "size limit
// exceeded" (result 4) or "administrative limit exceeded" anyway ends the listing with an
// error: a listing is complete or it is not answered. Not safe for concurrent use (it drives a
// connection).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "directory/directory_connection.h"

// Runs `request` page by page (pageSize entries each) and hands every entry to `visit`, in the
// server's order. kOk when the last page has been read; otherwise the first failure, with the
// entries before it already visited; `stopped` (when set) ends it after an entry, as a
// Listing's does. REQUIRES: pageSize > 0.
[[nodiscard]] DirectoryResult pagedSearch(
    DirectoryConnection& connection, SearchRequest request, int pageSize,
    const std::function<void(DirectoryEntry&)>& visit,
    const std::function<bool()>& stopped = std::function<bool()>());

// What a listing checks after each of its pages, wherever the pages are read: a size limit
// that the server applied anyway ends it with an error that says how far it got, and a server
// that keeps handing out cookies without entries is stopped.
class ListingPages {
 public:
  // After a page of `entries` entries that ended with `result` and `cookie`: kOk with *more
  // saying whether another page follows, or the failure that ends the listing.
  [[nodiscard]] DirectoryResult afterPage(const DirectoryResult& result, size_t entries,
                                          const std::string& cookie, bool* more);

 private:
  size_t seen_ = 0;
  int emptyPages_ = 0;
};
