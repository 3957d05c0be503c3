/*
 * Runs SearchService::executeSearch against es_, which records each request and answers as its
 * handler says. The fixture starts a two-thread IoPool, creates an ElasticsearchClient on the
 * pool's contexts and hands it to the service. execute() spawns the coroutine on context 0 and
 * waits on a future for at most ten seconds. The tests check the request's shape, the escaping of
 * the index, how replies of any status are decoded, the case of no reply and the case of no
 * client, and finally encodePathSegment on its own.
 */
#include "internal/service/search_service.h"

#include "internal/core/io_pool.h"
#include "internal/http/url.h"
#include "internal/json/writer.h"
#include "internal/log/logger.h"
#include "tests/support/es_stand_in.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using search::Result;
using search::db::ElasticsearchClient;
using search::service::SearchReply;
using search::service::SearchService;
using search::test::EsStandIn;
using Reply = EsStandIn::Reply;

// Upper bound for anything a test waits on; reached only when the code under
// test hangs.
constexpr auto kBoundedWait = 10s;

// The body sent must equal the service's own serialisation of this query, text and all.
const char* kQuery = R"({"query":{"bool":{"must":[{"match":{"content":"déploy <b>"}}],)"
                     R"("filter":[{"term":{"workspace_id":"w-7"}}]}},"from":40,"size":20,)"
                     R"("sort":[{"created_at":"desc"},{"_score":"desc"}]})";

class ExecuteSearchTest : public ::testing::Test {
 protected:
  // log_file_ is an unnamed temporary file whose descriptor backs the sink, so log output goes
  // there.
  ExecuteSearchTest() : log_file_(std::tmpfile()), sink_(fileno(log_file_)), logger_(sink_) {}
  ~ExecuteSearchTest() override {
    // The client's pooled sockets belong to the pool's contexts: drop it
    // after their threads end and before the contexts go.
    pool_.stop();
    pool_.join();
    // Must be explicit: pool_ is declared last and so would be destroyed first, taking the
    // contexts before service_, which keeps the client.
    service_.reset();
    sink_.flush();
    std::fclose(log_file_);
  }

  void SetUp() override {
    pool_.start();
    auto created = ElasticsearchClient::create(es_.url(), pool_.contexts());
    // A failed create throws, which gtest reports as a failure in SetUp.
    if (!created) throw std::runtime_error("create failed: " + created.error().message);
    service_ = std::make_unique<SearchService>(created.value(), nullptr, logger_);
  }

  // Runs executeSearch on one of the pool's threads and waits (bounded).
  Result<SearchReply> execute(const SearchService& service, std::string index,
                              boost::json::object query) {
    // Index and query are moved into the coroutine's captures, so it owns its arguments; only the
    // service is captured by reference.
    auto future = asio::co_spawn(
        pool_.context(0),
        [&service, index = std::move(index),
         query = std::move(query)]() -> asio::awaitable<Result<SearchReply>> {
          co_return co_await service.executeSearch(index, query);
        },
        asio::use_future);
    // Throws instead of blocking forever when executeSearch hangs.
    if (future.wait_for(kBoundedWait) != std::future_status::ready) {
      throw std::runtime_error("executeSearch did not complete in time");
    }
    return future.get();
  }
  Result<SearchReply> execute(std::string index, boost::json::object query = {}) {
    return execute(*service_, std::move(index), std::move(query));
  }

  // Every request from then on gets this status and body.
  void replyWith(unsigned status, std::string body) {
    es_.setHandler([status, body](const EsStandIn::RecordedRequest&) {
      return Reply{.status = status, .body = body};
    });
  }

  EsStandIn es_;
  std::FILE* log_file_;
  search::log::Sink sink_;
  search::log::Logger logger_;
  std::unique_ptr<SearchService> service_;
  search::IoPool pool_{2};  // declared last: stops before the stand-in does
};

// Renders a result as JSON text, or as "error: <message>" when it failed.
std::string text(const Result<SearchReply>& r) {
  return r ? search::json::toString(r->body) : "error: " + r.error().message;
}

TEST_F(ExecuteSearchTest, PostsTheSerialisedQueryToTheIndexSearchPath) {
  auto query = boost::json::parse(kQuery).as_object();
  auto result = execute("velmora_messages", query);
  ASSERT_TRUE(result.ok()) << result.error().message;

  auto requests = es_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/velmora_messages/_search");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, search::json::toString(query));
}

// Wildcards, comma lists, dot segments and slash, query or fragment characters in an index are all
// escaped, so the index cannot widen the search or leave its own path segment.
TEST_F(ExecuteSearchTest, IndexIsOneEscapedPathSegment) {
  struct Case {
    std::string index;
    std::string target;
  };
  const Case cases[] = {
      {"velmora_*", "/velmora_%2A/_search"},
      {"velmora_messages,velmora_files", "/velmora_messages%2Cvelmora_files/_search"},
      {"..", "/%2E%2E/_search"},
      {"a/../_cluster?x=1#f", "/a%2F..%2F_cluster%3Fx%3D1%23f/_search"},
  };
  for (const auto& c : cases) {
    es_.clearRequests();
    auto result = execute(c.index);
    ASSERT_TRUE(result.ok()) << c.index << ": " << result.error().message;
    auto requests = es_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.index;
    EXPECT_EQ(requests[0].target, c.target) << c.index;
  }
}

// Any reply counts as success and carries es's status. A body that is not a JSON object, including
// an empty body or an array, becomes {}. The 200 search reply has an empty expectation because it
// is checked after the loop.
TEST_F(ExecuteSearchTest, ReplyIsDecodedWhateverItsStatus) {
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;
  };
  const std::string not_found =
      search::test::errorReply(404, "index_not_found_exception", "no such index [velmora_x]");
  const Case cases[] = {
      {200,
       search::test::searchReply(1, R"([{"_index":"velmora_messages","_id":"m1","_score":2}])"),
       ""},
      {404, not_found, search::json::toString(boost::json::parse(not_found))},
      {200, "not json", "{}"},
      {200, R"([{"hits":{}}])", "{}"},
      {200, "", "{}"},
      {500, "<html>Internal Server Error</html>", "{}"},
  };
  for (const auto& c : cases) {
    replyWith(c.status, c.body);
    auto result = execute("velmora_messages");
    ASSERT_TRUE(result.ok()) << c.body << ": " << result.error().message;
    EXPECT_EQ(result->status, c.status) << c.body;
    if (!c.expected.empty()) {
      EXPECT_EQ(text(result), c.expected) << c.body;
    }
  }
  // The first case, checked on its own: a search reply keeps its hits and
  // numbers come back as doubles.
  replyWith(200, cases[0].body);
  auto result = execute("velmora_messages");
  ASSERT_TRUE(result.ok());
  const auto& hits = result->body.at("hits").as_object();
  // The total arrives as a double, just as numbers do on the write side.
  EXPECT_TRUE(hits.at("total").at("value").is_double());
  EXPECT_EQ(hits.at("total").at("value").get_double(), 1.0);
  ASSERT_EQ(hits.at("hits").as_array().size(), 1u);
  EXPECT_EQ(hits.at("hits").as_array()[0].at("_id").as_string(), "m1");
}

TEST_F(ExecuteSearchTest, ErrorStatusGivesObjectWithoutHits) {
  replyWith(404, search::test::errorReply(404, "index_not_found_exception", "no such index"));
  auto result = execute("velmora_x");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->status, 404u);
  EXPECT_FALSE(result->body.contains("hits"));
  EXPECT_TRUE(result->body.contains("error"));
}

// With es stopped nothing answers, and only then is the result an error.
TEST_F(ExecuteSearchTest, NoReplyIsAnError) {
  es_.stop();
  auto result = execute("velmora_messages");
  EXPECT_FALSE(result.ok()) << text(result);
}

// A null client gives an empty 200 hits answer and sends nothing at all.
TEST_F(ExecuteSearchTest, WithoutClientNothingIsSent) {
  SearchService no_es(nullptr, nullptr, logger_);
  auto result = execute(no_es, "velmora_messages", boost::json::parse(kQuery).as_object());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(text(result), R"({"hits":{"hits":[],"total":{"value":0}}})");
  EXPECT_EQ(es_.requestCount(), 0u);
}

// Only letters, digits and -._~ pass through. Every other byte becomes %XX with uppercase hex, %
// included. A segment made of only one or two dots is escaped in full, while three dots are left
// as they are.
TEST(EncodePathSegment, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string segment;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"velmora_messages-2024.06~x", "velmora_messages-2024.06~x"},
      {"AZaz09", "AZaz09"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"./", ".%2F"},
      {"*", "%2A"},
      {"a/b", "a%2Fb"},
      {"a b+c", "a%20b%2Bc"},
      {"%2F", "%252F"},
      {"?#&=;,:@!$'()", "%3F%23%26%3D%3B%2C%3A%40%21%24%27%28%29"},
      {std::string("n\0l", 3), "n%00l"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::http::encodePathSegment(c.segment), c.encoded) << c.segment;
  }
}

}  // namespace
