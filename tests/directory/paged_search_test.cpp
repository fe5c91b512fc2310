// Listings in pages: every entry once across pages, and a server's size limit as an error,
// never as a listing cut short.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "directory/paged_search.h"
#include "tests/directory/fake_directory.h"

namespace {

using fake_directory::entry;

std::shared_ptr<fake_directory::State> directoryOf(int users) {
  auto state = std::make_shared<fake_directory::State>();
  state->entries.push_back(entry("dc=x", {{"objectClass", {"domain"}}}));
  for (int i = 0; i < users; ++i) {
    state->entries.push_back(
        entry("uid=u" + std::to_string(i) + ",dc=x",
              {{"objectClass", {"posixAccount"}}, {"uid", {"u" + std::to_string(i)}}}));
  }
  return state;
}

SearchRequest allUsers() {
  SearchRequest request;
  request.base = "dc=x";
  request.filter = "(objectClass=posixAccount)";
  return request;
}

TEST(PagedSearch, EveryEntryOnceAcrossPages) {
  for (const int users : {0, 1, 7, 10, 23}) {
    auto state = directoryOf(users);
    // A server that caps unpaged answers but not paged ones, as slapd can be told to.
    state->sizeLimit = 5;
    state->pagedUnlimited = true;
    fake_directory::FakeConnection connection(state);
    std::set<std::string> seen;
    const DirectoryResult r = pagedSearch(connection, allUsers(), 5, [&](DirectoryEntry& e) {
      EXPECT_TRUE(seen.insert(e.dn).second) << e.dn;
    });
    EXPECT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(static_cast<size_t>(users), seen.size());
    EXPECT_EQ(static_cast<size_t>(users == 0 ? 1 : (users + 4) / 5), state->requests.size())
        << users;
  }
}

TEST(PagedSearch, ASizeLimitThatCapsPagesTooIsAnError) {
  auto state = directoryOf(12);
  state->sizeLimit = 8;  // slapd's default: the limit caps the paged total as well
  fake_directory::FakeConnection connection(state);
  size_t visited = 0;
  const DirectoryResult r =
      pagedSearch(connection, allUsers(), 5, [&](DirectoryEntry&) { ++visited; });
  EXPECT_EQ(DirectoryStatus::kSizeLimitExceeded, r.status);
  EXPECT_NE(std::string::npos, r.text.find("size limit cut the listing short after 8 entries"))
      << r.text;
}

// A connection whose server keeps handing out cookies without entries.
class EndlessPages : public fake_directory::FakeConnection {
 public:
  EndlessPages() : FakeConnection(std::make_shared<fake_directory::State>()) {}
  DirectoryResult search(const SearchRequest& request, SearchPage* page) override {
    page->cookie = request.cookie + "x";
    return DirectoryResult::success();
  }
};

TEST(PagedSearch, AServerThatPagesInCirclesIsStopped) {
  EndlessPages connection;
  const DirectoryResult r = pagedSearch(connection, allUsers(), 5, [](DirectoryEntry&) {});
  EXPECT_EQ(DirectoryStatus::kFailed, r.status);
  EXPECT_NE(std::string::npos, r.text.find("without returning entries"));
}

}  // namespace
