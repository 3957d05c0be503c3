/*
 * Tests the two steps that turn a search backend reply into a SearchResponse. decodeReply parses
 * the body into a JSON object, giving an empty object for anything that is not exactly one object,
 * and turns every number into a double; parseResponse then reads hits.total and hits.hits from
 * that object together with the request's page and per_page. The parse helper chains both steps.
 * reply builds bodies with a chosen total and hit list, onlyDoubles walks a decoded value looking
 * for integer kinds, and nested builds deep arrays to probe the depth cap.
 */
#include "internal/service/response_parser.h"

#include "internal/json/writer.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using search::models::SearchParams;
using search::models::SearchResponse;
using search::models::toJson;
using search::service::decodeReply;
using search::service::emptyResponse;
using search::service::parseResponse;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

SearchParams pageParams(std::int64_t page, std::int64_t per_page) {
  SearchParams p;
  p.Page = page;
  p.PerPage = per_page;
  return p;
}

// Runs a raw body through both steps, as the service does with a backend reply.
SearchResponse parse(std::string_view body, const SearchParams& params) {
  return parseResponse(decodeReply(body), params);
}

// A reply whose "hits" object holds `total` (left out when empty) and
// `hits` (left out when empty).
std::string reply(const std::string& total, const std::string& hits) {
  std::string members;
  if (!total.empty()) members += R"("total":)" + total;
  // The comma goes in only when a total came first. Example: reply("5", "") gives
  // {"took":3,"timed_out":false,"hits":{"total":5}}, and with both arguments empty the hits object
  // is {}.
  if (!hits.empty()) members += (members.empty() ? "" : ",") + std::string(R"("hits":)") + hits;
  return R"({"took":3,"timed_out":false,"hits":{)" + members + "}}";
}

// True when no int64 or uint64 value appears anywhere inside v; strings, booleans, null and
// doubles all pass.
bool onlyDoubles(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return false;
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (!onlyDoubles(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& m : v.get_object()) {
        if (!onlyDoubles(m.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// nested(2, "1") gives [[1]]; each step of depth adds one array level.
std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// ---------------------------------------------------------------------------
// decodeReply

TEST(DecodeReply, AnythingButOneObjectGivesEmptyObject) {
  // Blank text, non-object roots, trailing content, two objects in a row, a cut-off or
  // trailing-comma object, a comment, and nesting past 1000 levels all decode to an empty object
  // instead of raising an error.
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      "[1,2]",
      "42",
      R"("text")",
      "null",
      R"({"a":1} trailing)",
      "{}{}",
      R"({"a":)",
      R"({"a":1,})",
      R"({"a":1 /* comment */})",
      R"({"a":)" + nested(1000, "1") + "}",  // 1001 levels: one beyond the cap
      R"({"a":)" + nested(100000, "1") + "}",
  };
  for (const auto& body : cases) {
    auto decoded = decodeReply(body);
    EXPECT_TRUE(decoded.empty()) << body.substr(0, 40) << " gave "
                                 << search::json::toString(decoded).substr(0, 40);
  }
}

// Every integer, including the uint64 maximum and one just past a double's exact integer range,
// comes back as a double, so 9007199254740993 reads as 9007199254740992 and -0.0 writes as -0.
TEST(DecodeReply, EveryNumberBecomesADouble) {
  auto decoded = decodeReply(
      R"({"a":5,"b":-3,"c":2.50,"d":[1,{"e":18446744073709551615}],"f":9007199254740993,)"
      R"("g":"7","h":true,"i":null,"j":-0.0})");
  EXPECT_TRUE(onlyDoubles(decoded));
  EXPECT_EQ(search::json::toString(decoded),
            R"({"a":5,"b":-3,"c":2.5,"d":[1,{"e":18446744073709552000}],)"
            R"("f":9007199254740992,"g":"7","h":true,"i":null,"j":-0})");
}

TEST(DecodeReply, DeepDocumentsWithinTheCapAreKept) {
  // 1 object + 999 arrays: the cap of 1000 levels, far beyond the parser's
  // default of 32.
  auto decoded = decodeReply(R"({"a":)" + nested(999, "7") + "}");
  ASSERT_TRUE(decoded.contains("a"));
  const boost::json::value* v = &decoded.at("a");
  // Walks down the 999 single-element arrays to reach the innermost value, which must now be the
  // double 7.0.
  for (int i = 0; i < 999; ++i) {
    ASSERT_TRUE(v->is_array() && v->get_array().size() == 1) << "depth " << i;
    v = &v->get_array()[0];
  }
  ASSERT_TRUE(v->is_double());
  EXPECT_EQ(v->get_double(), 7.0);
}

// ---------------------------------------------------------------------------
// parseResponse: totals and page counts

TEST(ParseResponse, TotalAndPageCount) {
  struct Case {
    std::string total;  // JSON of hits.total, "" = missing
    std::int64_t per_page;
    std::int64_t expected_total;
    std::int64_t expected_pages;
  };
  // TotalPages is Total divided by per_page, rounded up: 45/20 gives 3, 40/20 gives 2, and 10000/7
  // gives 1429. Totals are truncated toward zero and clamped into int64, a negative total gives 0
  // pages, and per_page 0 gives 0 pages. Only the object form with a numeric value counts; a bare
  // number, text, null or a missing value gives a total of 0.
  const Case cases[] = {
      {R"({"value":45,"relation":"eq"})", 20, 45, 3},
      {R"({"value":40,"relation":"eq"})", 20, 40, 2},
      {R"({"value":0,"relation":"eq"})", 20, 0, 0},
      {R"({"value":1})", 100, 1, 1},
      {R"({"value":100})", 100, 100, 1},
      {R"({"value":10000,"relation":"gte"})", 7, 10000, 1429},
      {R"({"value":45.9})", 20, 45, 3},                     // truncated
      {R"({"value":1e30})", 20, kMax, kMax / 20 + 1},       // clamped
      {R"({"value":9223372036854775807})", 1, kMax, kMax},  // no overflow in the count
      {R"({"value":1e400})", 20, 0, 0},  // out of a double's range: the reply does not decode
      {R"({"value":-1e30})", 20, kMin, 0},
      {R"({"value":-5})", 20, -5, 0},
      {"45", 20, 0, 0},  // bare number: not the object form
      {R"({"value":"45"})", 20, 0, 0},
      {R"({"value":null})", 20, 0, 0},
      {R"({"relation":"eq"})", 20, 0, 0},
      {"", 20, 0, 0},
      {R"({"value":45})", 0, 45, 0},  // unvalidated per_page: no division by zero
  };
  for (const auto& c : cases) {
    // No hit array at all: the count does not depend on one.
    SearchResponse page = parse(reply(c.total, ""), pageParams(2, c.per_page));
    EXPECT_EQ(page.Total, c.expected_total) << c.total << " per_page " << c.per_page;
    EXPECT_EQ(page.TotalPages, c.expected_pages) << c.total << " per_page " << c.per_page;
    // Page and PerPage are copied from the params as they are, even when per_page is 0.
    EXPECT_EQ(page.Page, 2);
    EXPECT_EQ(page.PerPage, c.per_page);
    EXPECT_TRUE(page.Results.empty());
  }
}

// parseResponse can also get an object built in code whose total is still an integer: an int64 is
// taken as it is, and a uint64 above the int64 range clamps to kMax. With per_page 1 the page
// count equals the total.
TEST(ParseResponse, IntegerTotalsThatSkippedDecodingAreTakenExactly) {
  struct Case {
    boost::json::value value;
    std::int64_t expected_total;
  };
  const Case cases[] = {
      {boost::json::value(kMax - 1), kMax - 1},  // a double would round this up
      {boost::json::value(std::numeric_limits<std::uint64_t>::max()), kMax},
      {boost::json::value(std::int64_t{45}), 45},
  };
  for (const auto& c : cases) {
    boost::json::object result{
        {"hits", boost::json::object{{"total", boost::json::object{{"value", c.value}}}}}};
    SearchResponse page = parseResponse(std::move(result), pageParams(1, 1));
    EXPECT_EQ(page.Total, c.expected_total);
    EXPECT_EQ(page.TotalPages, c.expected_total);
  }
}

// Error replies, a hits member that is not an object, an empty object and text that does not
// decode all give the same page as emptyResponse: no results, total 0, zero pages, and page and
// per_page taken from the params.
TEST(ParseResponse, RepliesWithoutHitsObjectGiveEmptyPage) {
  const std::string cases[] = {
      R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index"}],)"
      R"("type":"index_not_found_exception","reason":"no such index"},"status":404})",
      R"({"hits":[{"_id":"a"}]})",
      R"({"hits":null})",
      R"({"hits":"many"})",
      "{}",
      "not json",
  };
  for (const auto& body : cases) {
    SearchResponse page = parse(body, pageParams(4, 25));
    EXPECT_TRUE(page.Results.empty()) << body;
    EXPECT_EQ(page.Total, 0) << body;
    EXPECT_EQ(page.Page, 4) << body;
    EXPECT_EQ(page.PerPage, 25) << body;
    EXPECT_EQ(page.TotalPages, 0) << body;
  }
  EXPECT_EQ(toJson(emptyResponse(pageParams(4, 25))),
            R"({"results":[],"total":0,"page":4,"per_page":25,"total_pages":0})");
}

// A bare-number total counts as no total, yet the hit list is still read: Total and TotalPages
// stay 0 while both hits come through in order.
TEST(ParseResponse, BareNumberTotalStillFillsResults) {
  SearchResponse page =
      parse(reply("2", R"([{"_id":"a","_score":1},{"_id":"b","_score":0.5}])"), pageParams(1, 20));
  EXPECT_EQ(page.Total, 0);
  EXPECT_EQ(page.TotalPages, 0);
  ASSERT_EQ(page.Results.size(), 2u);
  EXPECT_EQ(page.Results[0].ID, "a");
  EXPECT_EQ(page.Results[1].ID, "b");
}

// ---------------------------------------------------------------------------
// parseResponse: hits

TEST(ParseResponse, HitFields) {
  struct Case {
    const char* name;
    std::string hit;       // one element of hits.hits
    std::string expected;  // the SearchHit as written
  };
  // For each hit, _index must be text or it becomes empty, _score must be a number or it becomes
  // 0, and _source must be an object or the source is absent. An object highlight is stored under
  // _highlights inside the source, creating a source when there was none and replacing any
  // _highlights the document itself had; other members are ignored.
  const Case cases[] = {
      {"all fields", R"({"_index":"velmora_messages","_id":"m1","_score":1.5,"_source":{"n":2}})",
       R"({"index":"velmora_messages","id":"m1","score":1.5,"source":{"n":2}})"},
      {"null score is 0", R"({"_index":"i","_id":"m1","_score":null})",
       R"({"index":"i","id":"m1","score":0,"source":null})"},
      {"missing score is 0", R"({"_index":"i","_id":"m1"})",
       R"({"index":"i","id":"m1","score":0,"source":null})"},
      {"text score is 0", R"({"_index":"i","_id":"m1","_score":"2"})",
       R"({"index":"i","id":"m1","score":0,"source":null})"},
      {"missing index is empty", R"({"_id":"m1","_score":2})",
       R"({"index":"","id":"m1","score":2,"source":null})"},
      {"non-text index is empty", R"({"_index":7,"_id":"m1"})",
       R"({"index":"","id":"m1","score":0,"source":null})"},
      {"non-object sources are none", R"({"_id":"m1","_source":["a"]})",
       R"({"index":"","id":"m1","score":0,"source":null})"},
      {"null source is none", R"({"_id":"m1","_source":null})",
       R"({"index":"","id":"m1","score":0,"source":null})"},
      {"highlight joins the source",
       R"({"_id":"m1","_source":{"content":"deploy done"},)"
       R"("highlight":{"content":["<em>deploy</em> done"]}})",
       R"({"index":"","id":"m1","score":0,"source":{"_highlights":{"content":)"
       R"(["\u003cem\u003edeploy\u003c/em\u003e done"]},"content":"deploy done"}})"},
      {"highlight without source", R"({"_id":"m1","highlight":{"name":["<em>Ann</em>"]}})",
       R"({"index":"","id":"m1","score":0,"source":{"_highlights":{"name":)"
       R"(["\u003cem\u003eAnn\u003c/em\u003e"]}}})"},
      {"highlight replaces a document member of that name",
       R"({"_id":"m1","_source":{"_highlights":"forged","a":1},"highlight":{"a":["x"]}})",
       R"({"index":"","id":"m1","score":0,"source":{"_highlights":{"a":["x"]},"a":1}})"},
      {"non-object highlight is ignored", R"({"_id":"m1","_source":{"a":1},"highlight":["x"]})",
       R"({"index":"","id":"m1","score":0,"source":{"a":1}})"},
      {"null highlight adds no source", R"({"_id":"m1","highlight":null})",
       R"({"index":"","id":"m1","score":0,"source":null})"},
      {"other members are ignored", R"({"_id":"m1","_routing":"r","sort":[1],"_ignored":["x"]})",
       R"({"index":"","id":"m1","score":0,"source":null})"},
  };
  for (const auto& c : cases) {
    // Each case becomes the only element of hits.hits, with a total of 1.
    SearchResponse page = parse(reply(R"({"value":1})", "[" + c.hit + "]"), pageParams(1, 20));
    ASSERT_EQ(page.Results.size(), 1u) << c.name;
    EXPECT_EQ(toJson(page.Results[0]), c.expected) << c.name;
  }
}

// Elements that are not objects, or whose _id is not text, are skipped; an empty-string _id is
// kept. Total is still 9 because it comes from hits.total, not from the list.
TEST(ParseResponse, SkipsElementsWithoutTextId) {
  SearchResponse page = parse(
      reply(
          R"({"value":9})",
          R"([1,"x",null,[],{"_source":{"a":1}},{"_id":7},{"_id":null},{"_id":"a"},{"_id":["b"]},)"
          R"({"_id":"b"},{"_id":""}])"),
      pageParams(1, 20));
  std::vector<std::string> ids;
  for (const auto& hit : page.Results) ids.push_back(hit.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(page.Total, 9);
}

// A hits.hits that is not an array gives no results, but the total and page count still come from
// hits.total: 3 over per_page 2 gives 2 pages.
TEST(ParseResponse, NonArrayHitListGivesNoResults) {
  for (const char* hits : {R"({"_id":"a"})", "null", R"("a")"}) {
    SearchResponse page = parse(reply(R"({"value":3})", hits), pageParams(1, 2));
    EXPECT_TRUE(page.Results.empty()) << hits;
    EXPECT_EQ(page.Total, 3) << hits;
    EXPECT_EQ(page.TotalPages, 2) << hits;
  }
}

TEST(ParseResponse, SourcesAndHighlightsAreMovedNotCopied) {
  auto result =
      decodeReply(reply(R"({"value":2})", R"([{"_id":"a","_source":{"content":"x"}},)"
                                          R"({"_id":"b","highlight":{"name":["<em>y</em>"]}}])"));
  // The table pointers are read from the decoded object before it is handed over with std::move,
  // and compared with the pointers found in the results afterwards.
  auto& hits = result.at("hits").at("hits").as_array();
  // A moved object keeps its member table; a copy gets a new one.
  const auto* source_table = hits[0].at("_source").as_object().begin();
  const auto* highlight_table = hits[1].at("highlight").as_object().begin();

  SearchResponse page = parseResponse(std::move(result), pageParams(1, 20));
  ASSERT_EQ(page.Results.size(), 2u);
  ASSERT_TRUE(page.Results[0].Source && page.Results[1].Source);
  EXPECT_EQ(page.Results[0].Source->begin(), source_table);
  EXPECT_EQ(page.Results[1].Source->at("_highlights").as_object().begin(), highlight_table);
}

// A full reply with _shards and max_score: unknown top-level members are ignored, the source
// members come out in sorted key order with _highlights first, seq was already rounded to a double
// by decodeReply, and the null score writes as 0.
TEST(ParseResponse, WholePageAsWritten) {
  const std::string body = R"({"took":4,"timed_out":false,
    "_shards":{"total":1,"successful":1,"skipped":0,"failed":0},
    "hits":{"total":{"value":45,"relation":"eq"},"max_score":3.25,"hits":[
      {"_index":"velmora_messages","_id":"m-1","_score":3.25,
       "_source":{"content":"deploy done","attachments":5,"price":2.50,"seq":9007199254740993},
       "highlight":{"content":["<em>deploy</em> done"]}},
      {"_index":"velmora_files","_id":"f-2","_score":null}]}})";
  EXPECT_EQ(toJson(parse(body, pageParams(2, 20))),
            R"({"results":[{"index":"velmora_messages","id":"m-1","score":3.25,"source":{)"
            R"("_highlights":{"content":["\u003cem\u003edeploy\u003c/em\u003e done"]},)"
            R"("attachments":5,"content":"deploy done","price":2.5,"seq":9007199254740992}},)"
            R"({"index":"velmora_files","id":"f-2","score":0,"source":null}],)"
            R"("total":45,"page":2,"per_page":20,"total_pages":3})");

  // An empty hit list with a total of 0 gives zero pages and an empty results array.
  EXPECT_EQ(toJson(parse(reply(R"({"value":0})", "[]"), pageParams(1, 20))),
            R"({"results":[],"total":0,"page":1,"per_page":20,"total_pages":0})");
}

}  // namespace
