/*
 * Tests how a raw query string becomes SearchParams: QueryValues::parse splits the string and
 * percent-decodes the pairs, then bindSearchParams copies the known keys into the struct and
 * parses page and per_page as signed 64-bit integers. The bind helper chains the two steps and
 * turns a failed status into an error result. Binding itself does not clamp; the last test adds
 * Validate and From to show the paging a handler finally works with.
 */
#include "internal/http/query_binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using search::http::bindSearchParams;
using search::http::QueryValues;
using search::models::SearchParams;

// The int64 limits, used for the largest and smallest integers that still bind.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Returns the error when bindSearchParams fails, otherwise the filled params; params starts
// default-constructed, so any field the query does not name keeps the SearchParams default.
search::Result<SearchParams> bind(std::string_view rawQuery) {
  SearchParams params;
  auto status = bindSearchParams(QueryValues::parse(rawQuery), params);
  if (!status) return status.error();
  return params;
}

// What a query binds to; the defaults are those of a query that names no field.
struct Bound {
  std::string query, workspace, channel, user, fileType, dateFrom, dateTo;
  // These defaults (page 1, per_page 20, sort "relevance") must equal what SearchParams holds
  // before binding, since the Bound{} cases compare against them.
  std::int64_t page = 1;
  std::int64_t perPage = 20;
  std::string sort = "relevance";
};

// Each with* helper sets just the fields its case binds and leaves every other field at its
// default.
Bound withQuery(std::string q) {
  Bound b;
  b.query = std::move(q);
  return b;
}

Bound withPaging(std::int64_t page, std::int64_t perPage) {
  Bound b;
  b.page = page;
  b.perPage = perPage;
  return b;
}

Bound withSort(std::string sort) {
  Bound b;
  b.sort = std::move(sort);
  return b;
}

TEST(QueryBinding, BindsFieldsDefaultsAndDecoding) {
  // Built positionally in Bound's member order: query, workspace, channel, user, fileType,
  // dateFrom, dateTo, page, perPage, sort.
  Bound allFields{"hello", "w1", "c1", "u1", "pdf", "2024-01-01", "2024-02-01", 3, 50, "date"};
  struct Case {
    const char* raw;
    Bound want;
  } cases[] = {
      {"q=x", withQuery("x")},
      {"", Bound{}},
      {"q=hello&workspace_id=w1&channel_id=c1&user_id=u1&type=pdf&date_from=2024-01-01"
       "&date_to=2024-02-01&page=3&per_page=50&sort=date",
       allFields},
      // Present but empty integers read as 0; clamping is Validate's job.
      {"page=&per_page=", withPaging(0, 0)},
      {"page=-3&per_page=500", withPaging(-3, 500)},
      {"page=%2B7", withPaging(7, 20)},
      {"page=007&per_page=-0", withPaging(7, 0)},
      {"page=9223372036854775807&per_page=-9223372036854775808", withPaging(kMax, kMin)},
      // The first value of a key wins, even when it is empty.
      {"page=2&page=5", withPaging(2, 20)},
      {"q&q=x", withQuery("")},
      {"sort=", withSort("")},
      {"sort=&sort=date", withSort("")},
      // Decoding of keys and values.
      {"q=a+b", withQuery("a b")},
      {"q=%20", withQuery(" ")},
      {"%71=x", withQuery("x")},
      {"q=a%26b%3Dc", withQuery("a&b=c")},
      {"q=x=y", withQuery("x=y")},
      {"q=%e2%82%AC", withQuery("\xe2\x82\xac")},
      {"q=%ff%fe", withQuery("\xff\xfe")},  // not UTF-8: kept as bytes
      {"&&q=x&", withQuery("x")},
      // Dropped pairs: a ";" anywhere, or a malformed escape in key or value.
      {"q=a;b", withQuery("")},
      {"x=1;y&q=z", withQuery("z")},
      {"q;=a&q=b", withQuery("b")},
      {"q=%zz", withQuery("")},
      {"q=%zz&q=ok", withQuery("ok")},
      {"q=%2", withQuery("")},
      {"q=abc%", withQuery("")},
      {"%g1=a&q=b", withQuery("b")},
      {"page=%zz", withPaging(1, 20)},
      // Keys are case-sensitive; unknown keys are ignored.
      {"Q=x&PAGE=abc", Bound{}},
      {"query=x&pages=2", Bound{}},
  };
  // ASSERT on ok stops the test at the first case that fails to bind and prints its message; every
  // case here must bind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = bind(c.raw);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Query, c.want.query);
    EXPECT_EQ(got->WorkspaceID, c.want.workspace);
    EXPECT_EQ(got->ChannelID, c.want.channel);
    EXPECT_EQ(got->UserID, c.want.user);
    EXPECT_EQ(got->FileType, c.want.fileType);
    EXPECT_EQ(got->DateFrom, c.want.dateFrom);
    EXPECT_EQ(got->DateTo, c.want.dateTo);
    EXPECT_EQ(got->Page, c.want.page);
    EXPECT_EQ(got->PerPage, c.want.perPage);
    EXPECT_EQ(got->Sort, c.want.sort);
  }
}

// The message quotes the decoded value, so %20 and a literal + both show as a space, and ends with
// invalid syntax or value out of range. A sign written as %2B binds (see page=%2B7 above), but a
// sign followed by another sign does not, and neither does a bare sign.
TEST(QueryBinding, RejectsIntegersThatDoNotParse) {
  struct Case {
    const char* raw;
    const char* error;
  } cases[] = {
      {"page=abc", R"(parsing "abc": invalid syntax)"},
      {"page=+7", R"(parsing " 7": invalid syntax)"},  // "+" is a space
      {"page=7.0", R"(parsing "7.0": invalid syntax)"},
      {"page=%207", R"(parsing " 7": invalid syntax)"},
      {"page=7%20", R"(parsing "7 ": invalid syntax)"},
      {"page=0x10", R"(parsing "0x10": invalid syntax)"},
      {"page=1_000", R"(parsing "1_000": invalid syntax)"},
      {"page=1e3", R"(parsing "1e3": invalid syntax)"},
      {"page=-", R"(parsing "-": invalid syntax)"},
      {"page=%2B", R"(parsing "+": invalid syntax)"},
      {"page=--1", R"(parsing "--1": invalid syntax)"},
      {"page=%2B-1", R"(parsing "+-1": invalid syntax)"},
      {"page=99999999999999999999", R"(parsing "99999999999999999999": value out of range)"},
      {"page=9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"page=-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"page=18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      // Scanned left to right: what is found first decides.
      {"page=99999999999999999999x", R"(parsing "99999999999999999999x": value out of range)"},
      {"page=9223372036854775808x", R"(parsing "9223372036854775808x": invalid syntax)"},
      // Only the first error is reported, page before per_page.
      {"per_page=xyz&page=abc", R"(parsing "abc": invalid syntax)"},
      {"page=2&per_page=xyz", R"(parsing "xyz": invalid syntax)"},
      {"page=abc&page=1", R"(parsing "abc": invalid syntax)"},
      // Quotes and control bytes are escaped so the text stays one line.
      {"page=a%22b%0A%01", R"(parsing "a\"b\n\x01": invalid syntax)"},
  };
  // Each case must fail, and its message must match exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = bind(c.raw);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.error);
  }
}

// pairs() keeps every well-formed pair in input order, duplicates included: c with no = gives an
// empty value and =4 an empty key, while a;=5 (a semicolon) and d=% (a bad escape) are dropped.
// first() returns nullopt for an absent key and matches case-sensitively.
TEST(QueryBinding, KeepsPairsInOrderWithAllValues) {
  auto values = QueryValues::parse("b=1&a=2&b=3&c&=4&a;=5&d=%");
  std::vector<std::pair<std::string, std::string>> want = {
      {"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", ""}, {"", "4"}};
  EXPECT_EQ(values.pairs(), want);
  EXPECT_EQ(values.first("b"), "1");
  EXPECT_EQ(values.first("c"), "");
  EXPECT_EQ(values.first("d"), std::nullopt);
  EXPECT_EQ(values.first("B"), std::nullopt);
}

// The paging a handler ends up with: binding, then Validate and From.
TEST(QueryBinding, PagingAfterValidate) {
  // Example: page=2&per_page=101 is clamped to 100, so From is (2-1)*100 = 100; a page at the
  // int64 maximum makes From saturate rather than overflow.
  struct Case {
    const char* raw;
    std::int64_t page, perPage, from;
  } cases[] = {
      {"", 1, 20, 0},
      {"page=-3&per_page=500", 1, 100, 0},
      {"page=&per_page=", 1, 20, 0},
      {"page=3&per_page=20", 3, 20, 40},
      {"page=2&per_page=100", 2, 100, 100},
      {"page=2&per_page=101", 2, 100, 100},
      {"page=9223372036854775807&per_page=100", kMax, 100, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = bind(c.raw);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Validate runs on the bound params before the checks, as a handler would call it.
    got->Validate();
    EXPECT_EQ(got->Page, c.page);
    EXPECT_EQ(got->PerPage, c.perPage);
    EXPECT_EQ(got->From(), c.from);
  }
}

}  // namespace
