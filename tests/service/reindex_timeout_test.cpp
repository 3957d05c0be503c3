// A reindex answers only when the copy is finished, which can take longer than
// any sensible response time-out: it must wait, while other writes keep theirs.
#include "internal/core/io_pool.h"
#include "internal/log/logger.h"
#include "internal/service/search_service.h"
#include "tests/support/es_stand_in.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using search::Status;
using search::db::ElasticsearchClient;
using search::service::SearchService;
using search::test::EsStandIn;

asio::awaitable<Status> reindex(const SearchService& s, std::string index) {
  co_return co_await s.Reindex(std::move(index));
}

asio::awaitable<Status> indexOne(const SearchService& s) {
  // Named locals: g++ 12 rejects string literals as arguments inside co_await.
  std::string index = "velmora_messages", id = "m2";
  boost::json::object document;
  document["a"] = 1.0;
  co_return co_await s.IndexDocument(std::move(index), std::move(id), std::move(document));
}

// Every request other than the root info request is held for 900 ms by the handler below. That is
// three times the 300 ms response time-out set on the client, so a call only succeeds if it is
// allowed to outlast that time-out.
TEST(ReindexTimeout, ReindexOutlastsTheResponseTimeoutOtherWritesDoNot) {
  EsStandIn es;
  es.putDocument("velmora_messages", "m1", R"({"content":"x"})");
  es.setHandler([&es](const EsStandIn::RecordedRequest& r) {
    auto reply = es.storeReply(r);
    // The handler still answers from the document store, so the reindex really copies "m1" before
    // its delayed reply goes out.
    if (r.target != "/") reply.delay = 900ms;
    return reply;
  });

  // The log goes to a temporary file, which keeps the test's output free of service logging.
  std::FILE* logFile = std::tmpfile();
  search::log::Sink sink(fileno(logFile));
  search::log::Logger logger(sink);
  search::IoPool pool(1);
  pool.start();
  search::db::EsClientOptions options;
  options.response_timeout = 300ms;
  auto client = ElasticsearchClient::create(es.url(), pool.contexts(), options);
  ASSERT_TRUE(client.ok());
  SearchService service(client.value(), nullptr, logger);

  // Both coroutines run on the pool's single context and are awaited through futures. The 10 s
  // bound only stops a hung test; it is not the time-out under test.
  auto copied = asio::co_spawn(pool.context(0), reindex(service, "velmora_messages"), asio::use_future);
  ASSERT_EQ(copied.wait_for(10s), std::future_status::ready);
  auto copiedResult = copied.get();
  EXPECT_TRUE(copiedResult.ok()) << (copiedResult.ok() ? "" : copiedResult.error().message);
  EXPECT_TRUE(es.document("velmora_messages_reindexed", "m1").has_value());

  auto stored = asio::co_spawn(pool.context(0), indexOne(service), asio::use_future);
  ASSERT_EQ(stored.wait_for(10s), std::future_status::ready);
  // This plain write gets the same 900 ms delay, so it must exceed the 300 ms time-out and fail.
  EXPECT_FALSE(stored.get().ok()) << "an ordinary write keeps the response time-out";

  // The pool is stopped and joined before the file behind the logger's descriptor is closed.
  pool.stop();
  pool.join();
  std::fclose(logFile);
}

}  // namespace
