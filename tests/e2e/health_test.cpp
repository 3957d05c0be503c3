#include "tests/e2e/fixture.h"

#include <thread>

namespace search::test {
namespace {

using namespace std::chrono_literals;
using HealthTest = ServiceTest;

std::string report(const char* es, const char* redis) {
  return std::string(R"({"elasticsearch":")") + es + R"(","redis":")" + redis +
         R"(","service":"search-service","status":"healthy"})";
}

TEST_F(HealthTest, BothBackendsUp) {
  startService();
  auto r = get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, report("connected", "connected"));
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("X-Request-ID").size(), 36u);
}

TEST_F(HealthTest, BothBackendsMissingAtStartup) {
  es->stop();
  redis->stop();
  startService();
  auto r = get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, report("not configured", "not configured"));
}

TEST_F(HealthTest, RedisStoppedAfterStartup) {
  startService();
  ASSERT_EQ(get("/health").body, report("connected", "connected"));
  redis->stop();
  auto start = std::chrono::steady_clock::now();
  auto r = get("/health");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.body, report("connected", "disconnected"));

  // The client reconnects by itself once Redis is back.
  redis->start();
  EXPECT_EQ(get("/health").body, report("connected", "connected"));
}

TEST_F(HealthTest, RedisHangingAfterStartupGivesDisconnectedAfterItsDeadline) {
  startService();
  redis->pause();
  auto start = std::chrono::steady_clock::now();
  auto r = get("/health");
  auto took = std::chrono::steady_clock::now() - start;
  redis->resume();
  EXPECT_EQ(r.body, report("connected", "disconnected"));
  EXPECT_GE(took, 1900ms);
  EXPECT_EQ(get("/health").body, report("connected", "connected"));
}

TEST_F(HealthTest, ElasticsearchErrorStatusStillConnected) {
  startService();
  es->setHandler([](const EsStandIn::RecordedRequest&) {
    EsStandIn::Reply r;
    r.status = 503;
    r.body = errorReply(503, "cluster_block_exception", "blocked");
    return r;
  });
  EXPECT_EQ(get("/health").body, report("connected", "connected"));
}

TEST_F(HealthTest, ElasticsearchGoneAfterStartupThenBack) {
  startService();
  es->stop();
  EXPECT_EQ(get("/health").body, report("disconnected", "connected"));
  es->start();
  EXPECT_EQ(get("/health").body, report("connected", "connected"));
}

TEST_F(HealthTest, HealthNeedsNoToken) {
  startService();
  auto r = get("/health", {{"Authorization", "Bearer not-a-token"}});
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace search::test
