#include "directory/paged_search.h"

#include <string>

namespace {

// Pages in a row without entries after which a server is taken to page in circles.
constexpr int kMaxEmptyPages = 3;

}  // namespace

DirectoryResult pagedSearch(DirectoryConnection& connection, SearchRequest request, int pageSize,
                            const std::function<void(DirectoryEntry&)>& visit) {
  request.pageSize = pageSize;
  request.cookie.clear();
  size_t seen = 0;
  int emptyPages = 0;
  for (;;) {
    SearchPage page;
    DirectoryResult r = connection.search(request, &page);
    if (r.status == DirectoryStatus::kSizeLimitExceeded) {
      return DirectoryResult::failure(
          r.status, "the server's size limit cut the listing short after " +
                        std::to_string(seen + page.entries.size()) + " entries (" + r.text +
                        "); the listing is not answered");
    }
    if (!r.ok()) return r;
    for (DirectoryEntry& entry : page.entries) visit(entry);
    seen += page.entries.size();
    if (page.cookie.empty()) return r;
    // A server that hands out cookies without entries would keep us paging forever.
    emptyPages = page.entries.empty() ? emptyPages + 1 : 0;
    if (emptyPages > kMaxEmptyPages) {
      return DirectoryResult::failure(DirectoryStatus::kFailed,
                                      "the server keeps paging without returning entries");
    }
    request.cookie = std::move(page.cookie);
  }
}
