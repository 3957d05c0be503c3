#include "tests/e2e/fixture.h"
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace search::test {
namespace {

using namespace std::chrono_literals;

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return lines.size();
}

using StartupTest = ServiceTest;

TEST_F(StartupTest, LogLinesOfANormalStartInOrder) {
  auto& svc = startService();
  ASSERT_TRUE(svc.process().waitForStderr("starting on port", 5s));
  auto lines = svc.stderrLines();
  auto es = indexOf(lines, "Connected to Elasticsearch");
  auto rd = indexOf(lines, "Connected to Redis");
  auto start = indexOf(lines, "Search service starting on port " + std::to_string(svc.port()));
  ASSERT_LT(es, lines.size());
  ASSERT_LT(rd, lines.size());
  ASSERT_LT(start, lines.size());
  EXPECT_LT(es, rd);
  EXPECT_LT(rd, start);

  auto entries = svc.logEntries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("level"), "info");
  EXPECT_EQ(entries[0].at("msg"), "Connected to Elasticsearch");
  EXPECT_EQ(entries[1].at("msg"), "Connected to Redis");
  // Plain line: "YYYY/MM/DD hh:mm:ss message".
  EXPECT_EQ(lines[start].substr(4, 1), "/");
  EXPECT_EQ(lines[start].substr(20), "Search service starting on port " + std::to_string(svc.port()));
  // The Info probe reached the stand-in.
  auto reqs = this->es->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/");
}

TEST_F(StartupTest, ElasticsearchUnreachableIsAWarningAndTheServiceStarts) {
  auto o = options();
  o.elasticsearchUrl = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
  auto& svc = startService(o);
  auto entries = svc.logEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].at("level"), "warning");
  EXPECT_TRUE(entries[0].at("msg").as_string().starts_with("Elasticsearch not available: "))
      << entries[0].at("msg");
  auto health = get("/health");
  EXPECT_EQ(health.body,
            R"({"elasticsearch":"not configured","redis":"connected","service":"search-service","status":"healthy"})");
}

TEST_F(StartupTest, UnusableUrlIsReportedWithoutItsPassword) {
  auto o = options();
  o.elasticsearchUrl = "https://elastic:hunter2@127.0.0.1:9200";
  auto& svc = startService(o);
  auto entries = svc.logEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].at("level"), "warning");
  EXPECT_TRUE(entries[0].at("msg").as_string().starts_with("Failed to create Elasticsearch client: "))
      << entries[0].at("msg");
  EXPECT_EQ(svc.process().stderrText().find("hunter2"), std::string::npos);
}

TEST_F(StartupTest, ErrorStatusAtProbeStillCountsAsConnected) {
  es->setHandler([](const EsStandIn::RecordedRequest&) {
    EsStandIn::Reply r;
    r.status = 401;
    r.body = errorReply(401, "security_exception", "missing authentication credentials");
    return r;
  });
  auto& svc = startService();
  auto entries = svc.logEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].at("msg"), "Connected to Elasticsearch");
  EXPECT_EQ(get("/health").body,
            R"({"elasticsearch":"connected","redis":"connected","service":"search-service","status":"healthy"})");
}

TEST_F(StartupTest, RedisUnreachableWritesNothing) {
  redis->stop();
  auto& svc = startService();
  EXPECT_EQ(svc.process().stderrText().find("Redis"), std::string::npos);
  EXPECT_EQ(get("/health").body,
            R"({"elasticsearch":"connected","redis":"not configured","service":"search-service","status":"healthy"})");
}

TEST_F(StartupTest, RedisThatDoesNotAnswerIsDroppedAfterThreeSeconds) {
  redis->pause();
  auto start = std::chrono::steady_clock::now();
  auto& svc = startService();
  auto took = std::chrono::steady_clock::now() - start;
  redis->resume();
  EXPECT_GE(took, 2900ms);
  EXPECT_EQ(svc.process().stderrText().find("Connected to Redis"), std::string::npos);
  EXPECT_NE(get("/health").body.find(R"("redis":"not configured")"), std::string::npos);
}

TEST_F(StartupTest, MissingSecretStopsBeforeAnythingElse) {
  for (std::optional<std::string> secret : {std::optional<std::string>(""),
                                             std::optional<std::string>()}) {
    auto o = options();
    o.waitUntilListening = false;
    o.jwtSecret = secret;
    es->clearRequests();
    auto& svc = startService(o);
    auto status = svc.process().wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(svc.process().stderrText().find("JWT_SECRET"), std::string::npos);
    EXPECT_EQ(es->requestCount(), 0u) << "no backend is contacted";
    EXPECT_FALSE(portAcceptsConnections(svc.port()));
  }
}

TEST_F(StartupTest, PortTakenFailsWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  std::uint16_t port = freeLoopbackPort();
  addr.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  auto o = options();
  o.port = port;
  o.waitUntilListening = false;
  auto& svc = startService(o);
  auto status = svc.process().wait(15s);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto lines = svc.stderrLines();
  auto failed = indexOf(lines, "Server failed: ");
  ASSERT_LT(failed, lines.size()) << svc.process().stderrText();
  EXPECT_LT(indexOf(lines, "Connected to Redis"), failed);
  EXPECT_LT(indexOf(lines, "Search service starting on port"), failed);
  EXPECT_EQ(indexOf(lines, "Search service stopped"), lines.size());
}

TEST_F(StartupTest, BlankPortFailsInsteadOfUsingTheDefault) {
  auto o = options();
  o.extraEnv["PORT"] = " ";
  o.waitUntilListening = false;
  auto& svc = startService(o);
  auto status = svc.process().wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(svc.process().stderrText().find("Server failed: "), std::string::npos);
}

TEST_F(StartupTest, DebugModePrintsRoutesProductionPrintsNothing) {
  auto o = options();
  o.environment = "development";
  auto& dev = startService(o);
  get("/health/");
  ASSERT_TRUE(dev.process().waitForStdout("redirecting request 301", 5s)) << dev.process().stdoutText();
  std::string out = dev.process().stdoutText();
  EXPECT_NE(out.find("/api/v1/index/:type/:id"), std::string::npos);
  dev.stop();

  for (const char* env : {"production", "Production"}) {
    auto p = options();
    p.environment = env;
    auto& svc = startService(p);
    get("/health/");
    get("/health");
    if (std::string(env) == "production") {
      EXPECT_EQ(svc.process().stdoutText(), "");
    } else {
      EXPECT_NE(svc.process().stdoutText(), "");
    }
    svc.stop();
  }
}

}  // namespace
}  // namespace search::test
