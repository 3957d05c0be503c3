// Micro-benchmarks of a search page's way through the service: the
// Elasticsearch reply decoded and turned into a page, the page written as the
// answer body, and a cached page read back from Redis and checked. All use 20
// hits shaped like stored messages.
#include "internal/db/redis_reply.h"
#include "internal/models/canonical_page.h"
#include "internal/models/search.h"
#include "internal/service/response_parser.h"

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include <string>

namespace {

// The same count sizes the reply, the page and the requested page size.
constexpr int kHits = 20;

// Ids run from 1800, so hit i=0 is 1800; the text holds an ampersand, markup, a URL and an em dash
// as three UTF-8 bytes.
std::string messageText(int i) {
  return "Deploy " + std::to_string(1800 + i) +
         " finished on staging; all checks green & the <b>release</b> notes are at "
         "https://ci.example/run/" +
         std::to_string(1800 + i) + " \xe2\x80\x94 ping me if anything breaks";
}

// The fields cycle so hits differ: hit i=19 gets channel c-3, user u-1 and day 11 (10 + 19 % 18);
// reply_count is stored as a double and every third hit is edited.
boost::json::object source(int i) {
  return boost::json::object{
      {"id", "m-" + std::to_string(1800 + i)},
      {"workspace_id", "w-7"},
      {"channel_id", "c-" + std::to_string(i % 4)},
      {"user_id", "u-" + std::to_string(i % 6)},
      {"content", messageText(i)},
      {"created_at", "2024-06-" + std::to_string(10 + i % 18) + "T10:11:12Z"},
      {"updated_at", "2024-06-" + std::to_string(10 + i % 18) + "T10:15:00Z"},
      {"thread_id", nullptr},
      {"reply_count", static_cast<double>(i % 5)},
      {"reactions", boost::json::array{1.0, 2.0, 3.0, 4.5}},
      {"mentions", boost::json::array{"u-1", "u-3"}},
      {"edited", i % 3 == 0},
  };
}

// One highlighted fragment of the content, as a one-element array under "content".
boost::json::object highlight(int i) {
  return boost::json::object{
      {"content", boost::json::array{"<em>Deploy</em> " + std::to_string(1800 + i) +
                                     " finished on staging; all checks green"}}};
}

// The body Elasticsearch sends for a 20-hit page.
std::string replyBody() {
  // Scores fall by 0.37 per hit, from 12.5 for the first to 5.47 for the twentieth.
  boost::json::array hits;
  for (int i = 0; i < kHits; ++i) {
    hits.push_back(boost::json::object{{"_index", "velmora_messages"},
                                       {"_id", "m-" + std::to_string(1800 + i)},
                                       {"_score", 12.5 - i * 0.37},
                                       {"_source", source(i)},
                                       {"highlight", highlight(i)}});
  }
  // A total of 1342 with relation "eq", the same total the hand-built page carries.
  boost::json::object reply{
      {"took", 7},
      {"timed_out", false},
      {"_shards",
       boost::json::object{{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}}},
      {"hits",
       boost::json::object{{"total", boost::json::object{{"value", 1342}, {"relation", "eq"}}},
                           {"max_score", 12.5},
                           {"hits", std::move(hits)}}}};
  // Serialized once; callers build the body before their timed loop.
  return boost::json::serialize(reply);
}

// Page 2 of 20 hits.
search::models::SearchParams pageParams() {
  search::models::SearchParams params;
  params.Page = 2;
  params.PerPage = kHits;
  return params;
}

// The page is built directly: each hit's document carries its highlight under "_highlights" next
// to the stored fields.
search::models::SearchResponse searchPage() {
  search::models::SearchResponse page;
  for (int i = 0; i < kHits; ++i) {
    boost::json::object doc = source(i);
    doc.emplace("_highlights", highlight(i));
    page.Results.push_back(search::models::SearchHit{
        "velmora_messages", "m-" + std::to_string(1800 + i), 12.5 - i * 0.37, std::move(doc)});
  }
  page.Total = 1342;
  page.Page = 2;
  page.PerPage = kHits;
  // 68 is the ceiling of 1342 / 20 = 67.1.
  page.TotalPages = 68;
  return page;
}

void BM_WriteSearchPage(benchmark::State& state) {
  // Built once; the loop times only writeJson.
  const search::models::SearchResponse page = searchPage();
  std::string out;
  for (auto _ : state) {
    out.clear();
    search::models::writeJson(out, page);
    benchmark::DoNotOptimize(out.data());
  }
  // out.size() after the loop is the length of one written page, the same every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteSearchPage);

void BM_DecodeAndParseReply(benchmark::State& state) {
  const std::string body = replyBody();
  const search::models::SearchParams params = pageParams();
  for (auto _ : state) {
    // decodeReply's result goes straight into parseResponse, so each iteration decodes and parses
    // the whole body again.
    auto page = search::service::parseResponse(search::service::decodeReply(body), params);
    benchmark::DoNotOptimize(page.Results.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeAndParseReply);

// The validating pass a cached page goes through before it is sent as stored.
void BM_CheckCachedPage(benchmark::State& state) {
  // The text is toJson's own output for the page, the form the check is run against.
  const std::string text = search::models::toJson(searchPage());
  for (auto _ : state) {
    bool canonical = search::models::isCanonicalPage(text);
    benchmark::DoNotOptimize(canonical);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CheckCachedPage);

// A cached page as Redis sends it, read the way the client reads its socket.
void BM_ReadCachedPageReply(benchmark::State& state) {
  const std::string text = search::models::toJson(searchPage());
  // A Redis bulk string: "$", the payload length, CRLF, the payload, CRLF.
  const std::string reply = "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
  // The reply is fed in 4096-byte pieces, as socket reads would hand it over.
  constexpr std::size_t kPiece = 4096;
  auto reader = search::db::RedisReplyReader::create();
  // create can fail; the benchmark then reports the error instead of running.
  if (!reader) {
    state.SkipWithError("no reader");
    return;
  }
  // One reader serves every iteration: each feeds one complete reply and then takes one reply out.
  for (auto _ : state) {
    for (std::size_t at = 0; at < reply.size(); at += kPiece) {
      (void)reader->feed(std::string_view(reply).substr(at, kPiece));
    }
    auto page = reader->next();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadCachedPageReply);

}  // namespace
