/*
 * Checks SearchService::buildCacheKey from outside: that keys keep a readable "search:<kind>:"
 * prefix with the fields in it, that searches differing in any field, or in texts built to collide
 * under naive joining, get different keys, and that pagings Validate clamps to the same values
 * share one key.
 */
#include "internal/service/search_service.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using search::models::SearchParams;
using search::service::SearchService;

SearchParams base() {
  SearchParams p;
  p.Query = "hello";
  p.Page = 1;
  p.PerPage = 20;
  p.Sort = "relevance";
  return p;
}

TEST(CacheKey, KeepsThePrefixAndReadableFields) {
  // Only the beginning is fixed, so the key may hold more after the sort field.
  EXPECT_TRUE(SearchService::buildCacheKey("msg", base()).starts_with("search:msg:hello::1:20:relevance"));
}

TEST(CacheKey, DistinctSearchesGetDistinctKeys) {
  std::vector<SearchParams> searches;
  searches.push_back(base());
  auto vary = [&](auto change) {
    auto p = base();
    change(p);
    searches.push_back(p);
  };
  vary([](SearchParams& p) { p.WorkspaceID = "w"; });
  vary([](SearchParams& p) { p.ChannelID = "w"; });
  vary([](SearchParams& p) { p.UserID = "w"; });
  vary([](SearchParams& p) { p.FileType = "w"; });
  vary([](SearchParams& p) { p.DateFrom = "w"; });
  vary([](SearchParams& p) { p.DateTo = "w"; });
  vary([](SearchParams& p) { p.Page = 2; });
  vary([](SearchParams& p) { p.PerPage = 21; });
  vary([](SearchParams& p) { p.Sort = "newest"; });
  // Texts whose plain concatenation would collide.
  vary([](SearchParams& p) { p.Query = "a:b"; });
  // Joined with ':', "a:b" in the query and "a" and "b" in two fields would read alike.
  vary([](SearchParams& p) { p.Query = "a"; p.WorkspaceID = "b"; });
  vary([](SearchParams& p) { p.Query = "a:"; p.WorkspaceID = ":b"; });
  // If ':' were escaped as %3A without escaping '%', this would equal "a:b"; the %253A case guards
  // against double decoding.
  vary([](SearchParams& p) { p.Query = "a%3Ab"; });
  vary([](SearchParams& p) { p.Query = "a%253Ab"; });
  vary([](SearchParams& p) { p.ChannelID = "x:y"; });
  vary([](SearchParams& p) { p.ChannelID = "x"; p.UserID = "y"; });

  std::set<std::string> keys;
  for (const auto& p : searches) keys.insert(SearchService::buildCacheKey("msg", p));
  // All 17 searches must give different keys, and the kind ("msg" or "file") must change the key
  // too.
  EXPECT_EQ(keys.size(), searches.size());
  EXPECT_NE(SearchService::buildCacheKey("msg", base()), SearchService::buildCacheKey("file", base()));
}

TEST(CacheKey, ClampedPagingSharesOneKey) {
  auto a = base(), b = base();
  a.Page = 0;
  b.Page = 1;
  a.PerPage = 500;
  b.PerPage = 100;
  // The test expects Validate to bring Page 0 to 1 and PerPage 500 to 100, after which the two
  // keys are the same.
  a.Validate();
  b.Validate();
  EXPECT_EQ(SearchService::buildCacheKey("msg", a), SearchService::buildCacheKey("msg", b));
}

}  // namespace
