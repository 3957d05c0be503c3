#include "internal/models/search.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace search::models;

// Page below 1 becomes 1; per_page of 0 or below becomes 20 and above 100 becomes 100. Example:
// {-3, 500} gives {1, 100}, and even the int64 minimum page becomes 1.
TEST(Models, ValidateClampsPaging) {
  struct Case {
    std::int64_t page, perPage, wantPage, wantPerPage;
  } cases[] = {
      {0, 0, 1, 20},      {-3, 500, 1, 100}, {1, 100, 1, 100}, {1, 101, 1, 100},
      {7, 1, 7, 1},       {2, -1, 2, 20},    {std::numeric_limits<std::int64_t>::min(), 20, 1, 20},
  };
  for (const auto& c : cases) {
    SearchParams p;
    p.Page = c.page;
    p.PerPage = c.perPage;
    p.Validate();
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.PerPage, c.wantPerPage);
    p.Validate();  // a second call changes nothing
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.PerPage, c.wantPerPage);
  }
}

// From is (Page-1)*PerPage: page 3 of 20 gives 40. With Page at the int64 maximum and PerPage 100
// the product would overflow, so the result is capped at the maximum.
TEST(Models, FromSaturatesInsteadOfOverflowing) {
  SearchParams p;
  p.Page = 1;
  p.PerPage = 20;
  EXPECT_EQ(p.From(), 0);
  p.Page = 3;
  EXPECT_EQ(p.From(), 40);
  p.Page = std::numeric_limits<std::int64_t>::max();
  p.PerPage = 100;
  EXPECT_EQ(p.From(), std::numeric_limits<std::int64_t>::max());
}

TEST(Models, SearchResponseJson) {
  SearchResponse empty;
  empty.Page = 1;
  empty.PerPage = 20;
  // An empty response still writes results as an empty array, not null.
  EXPECT_EQ(toJson(empty), R"({"results":[],"total":0,"page":1,"per_page":20,"total_pages":0})");

  SearchResponse page;
  page.Total = 41;
  page.Page = 2;
  page.PerPage = 20;
  page.TotalPages = 3;
  SearchHit withSource{"velmora_messages", "m1", 2.0,
                       boost::json::parse(R"({"content":"a<b","n":1.5})").as_object()};
  // A hit without a source writes "source":null, and the score 2.0 writes as 2.
  SearchHit noSource{"", "m2", 0.25, std::nullopt};
  page.Results = {withSource, noSource};
  EXPECT_EQ(toJson(page),
            R"({"results":[{"index":"velmora_messages","id":"m1","score":2,"source":{"content":"a\u003cb","n":1.5}},)"
            R"({"index":"","id":"m2","score":0.25,"source":null}],"total":41,"page":2,"per_page":20,"total_pages":3})");
}

TEST(Models, GlobalSuggestionAndBulkJson) {
  GlobalSearchResponse g;
  // Response parts that are left unset write as null; only Files is set here.
  g.Files = SearchResponse{{}, 0, 1, 5, 0};
  EXPECT_EQ(toJson(g),
            R"({"messages":null,"files":{"results":[],"total":0,"page":1,"per_page":5,"total_pages":0},"users":null,"channels":null})");

  EXPECT_EQ(toJson(SuggestionResponse{}), R"({"suggestions":[]})");
  EXPECT_EQ(toJson(SuggestionResponse{{"X", "Y&Z"}}), R"({"suggestions":["X","Y\u0026Z"]})");

  // errors is left out when the list is empty and written only when there are entries.
  EXPECT_EQ(toJson(BulkIndexResponse{3, 0, {}}), R"({"indexed":3,"failed":0})");
  EXPECT_EQ(toJson(BulkIndexResponse{2, 1, {"velmora_messages/m1: EOF"}}),
            R"({"indexed":2,"failed":1,"errors":["velmora_messages/m1: EOF"]})");
}

}  // namespace
