/*
 * Tests buildFilters and buildQuery, which together make the search backend's request body: a bool
 * query holding the given must clauses and any filters, from and size for paging, a fixed
 * highlight block and an optional sort. Expected bodies are assembled as text and both sides go
 * through search::json::toString, so object member order does not affect the comparison. built
 * always uses the same one-clause must array, so only the params vary between cases.
 */
#include "internal/service/query_builder.h"

#include "internal/json/writer.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using search::models::SearchParams;
using search::service::buildFilters;
using search::service::buildQuery;

// The highlight block every body must carry: five fields, with hits wrapped in em tags.
constexpr const char* kHighlight =
    R"({"fields":{"content":{},"filename":{},"name":{},"display_name":{},"description":{}},)"
    R"("pre_tags":["<em>"],"post_tags":["</em>"]})";

constexpr const char* kMust = R"([{"multi_match":{"query":"deploy","fields":["content"]}}])";

// The canonical text (sorted keys) of a body written by hand.
std::string canonical(const std::string& json_text) {
  return search::json::toString(boost::json::parse(json_text));
}

// The sort member is appended only when sort is non-empty, so an empty sort stands for a body with
// no sort clause.
std::string expectedBody(const std::string& bool_query, std::int64_t from, std::int64_t size,
                         const std::string& sort = "") {
  std::string text = R"({"query":{"bool":)" + bool_query + R"(},"from":)" + std::to_string(from) +
                     R"(,"size":)" + std::to_string(size) + R"(,"highlight":)" + kHighlight;
  if (!sort.empty()) text += R"(,"sort":)" + sort;
  return canonical(text + "}");
}

SearchParams params(std::int64_t page, std::int64_t per_page, std::string sort = "") {
  SearchParams p;
  p.Page = page;
  p.PerPage = per_page;
  p.Sort = std::move(sort);
  return p;
}

// The filters come from buildFilters on the same params, the way a caller would pass them.
std::string built(const SearchParams& p) {
  auto must = boost::json::parse(kMust).as_array();
  return search::json::toString(buildQuery(must, buildFilters(p), p));
}

// filter is left out altogether when there is nothing to filter; a term on workspace_id comes
// before the range on created_at, and both dates share one range with gte and lte. Values are
// copied as given, with no trimming and no date check.
TEST(QueryBuilder, FiltersInBoolQuery) {
  struct Case {
    const char* name;
    std::string workspace, date_from, date_to;
    std::string bool_query;
  };
  const std::string must = std::string(R"("must":)") + kMust;
  const Case cases[] = {
      {"no filters: bool holds only must", "", "", "", "{" + must + "}"},
      {"only date_to: range with only lte", "", "", "2024-06-30",
       "{" + must + R"(,"filter":[{"range":{"created_at":{"lte":"2024-06-30"}}}]})"},
      {"only date_from: range with only gte", "", "2024-01-01", "",
       "{" + must + R"(,"filter":[{"range":{"created_at":{"gte":"2024-01-01"}}}]})"},
      {"workspace and date_from: term, then range", "w-7", "2024-01-01", "",
       "{" + must +
           R"(,"filter":[{"term":{"workspace_id":"w-7"}},)"
           R"({"range":{"created_at":{"gte":"2024-01-01"}}}]})"},
      {"workspace only", "w-7", "", "",
       "{" + must + R"(,"filter":[{"term":{"workspace_id":"w-7"}}]})"},
      {"both bounds in one range", "", "2024-01-01", "2024-06-30",
       "{" + must +
           R"(,"filter":[{"range":{"created_at":{"gte":"2024-01-01","lte":"2024-06-30"}}}]})"},
      {"values pass untrimmed and unchecked", " w 7 ", "yesterday", "",
       "{" + must +
           R"(,"filter":[{"term":{"workspace_id":" w 7 "}},)"
           R"({"range":{"created_at":{"gte":"yesterday"}}}]})"},
  };
  for (const auto& c : cases) {
    SearchParams p = params(1, 20);
    p.WorkspaceID = c.workspace;
    p.DateFrom = c.date_from;
    p.DateTo = c.date_to;
    EXPECT_EQ(built(p), expectedBody(c.bool_query, 0, 20)) << c.name;
  }
}

// Only the exact strings newest and oldest add a sort; each orders by created_at and breaks ties
// by _score descending. Any other value, including case or space variants, keeps relevance order
// and adds no sort member. from comes from From(): page 3 of 20 gives 40.
TEST(QueryBuilder, PagingAndSort) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string newest = R"([{"created_at":"desc"},{"_score":"desc"}])";
  const std::string oldest = R"([{"created_at":"asc"},{"_score":"desc"}])";
  struct Case {
    SearchParams params;
    std::int64_t from, size;
    std::string sort;  // "" = no "sort" member
  };
  const Case cases[] = {
      {params(1, 20), 0, 20, ""},
      {params(3, 20), 40, 20, ""},
      {params(2, 100), 100, 100, ""},
      {params(kMax, 100), kMax, 100, ""},  // From() saturates
      {params(1, 20, "newest"), 0, 20, newest},
      {params(1, 20, "oldest"), 0, 20, oldest},
      {params(1, 20, "NEWEST"), 0, 20, ""},
      {params(1, 20, "relevance"), 0, 20, ""},
      {params(1, 20, " newest"), 0, 20, ""},
  };
  const std::string bool_query = std::string(R"({"must":)") + kMust + "}";
  for (const auto& c : cases) {
    EXPECT_EQ(built(c.params), expectedBody(bool_query, c.from, c.size, c.sort))
        << "page " << c.params.Page << " per_page " << c.params.PerPage << " sort '"
        << c.params.Sort << "'";
  }
}

TEST(QueryBuilder, FromAndSizeAreIntegers) {
  // The text alone cannot tell 40 from 40.0; the backend refuses doubles there.
  SearchParams p = params(3, 20);
  // Empty must and filters still give from = (3-1)*20 = 40 and size 20.
  auto body = buildQuery({}, {}, p);
  ASSERT_TRUE(body.at("from").is_int64());
  ASSERT_TRUE(body.at("size").is_int64());
  EXPECT_EQ(body.at("from").get_int64(), 40);
  EXPECT_EQ(body.at("size").get_int64(), 20);
}

// An empty must array is kept as [] rather than left out.
TEST(QueryBuilder, EmptyMustStaysAnEmptyList) {
  EXPECT_EQ(search::json::toString(buildQuery({}, {}, params(1, 20))),
            expectedBody(R"({"must":[]})", 0, 20));
}

}  // namespace
