#include "tests/e2e/fixture.h"
#include "tests/support/tokens.h"

#include <thread>

namespace search::test {
namespace {

using namespace std::chrono_literals;

// HTTP behaviour of the real server; backends are there but unused.
class HttpTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
  }
  HttpResponse send(HttpRequest r) { return httpRequest(service->port(), r); }
};

TEST_F(HttpTest, NotFoundIsPlainTextAfterTheGlobalChain) {
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/search"}, {"GET", "/api/v1/nothing"}, {"GET", "/HEALTH"}}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    auto res = send(r);
    SCOPED_TRACE(method + " " + target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found");
    EXPECT_EQ(res.header("Content-Type"), "text/plain");
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.header("X-Request-ID").size(), 36u);
  }
}

TEST_F(HttpTest, HeadIsNotARouteAndItsAnswerHasNoBody) {
  HttpConnection c(service->port());
  c.sendRaw("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.receive(/*toHead=*/true);
  EXPECT_EQ(head.status, 404);
  // Had the HEAD answer carried a body, this would read it instead.
  auto next = c.receive();
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("search-service"), std::string::npos);
}

TEST_F(HttpTest, TrailingSlashRedirectsRunNoStep) {
  auto res = get("/api/v1/search/?q=hello&page=2");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/api/v1/search?q=hello&page=2");
  EXPECT_FALSE(res.hasHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res.hasHeader("X-Request-ID"));

  HttpRequest post;
  post.method = "POST";
  post.target = "/api/v1/index/message/";
  post.body = "{}";
  auto r307 = send(post);
  EXPECT_EQ(r307.status, 307);
  EXPECT_EQ(r307.header("Location"), "/api/v1/index/message");

  std::this_thread::sleep_for(200ms);
  for (const auto& e : service->requestLog()) {
    EXPECT_NE(e.at("path"), "/api/v1/search/") << "a redirect is not logged";
  }
}

TEST_F(HttpTest, PreflightAnyPath) {
  for (const char* target : {"/api/v1/search", "/not/a/route"}) {
    HttpRequest r;
    r.method = "OPTIONS";
    r.target = target;
    auto res = send(r);
    EXPECT_EQ(res.status, 204) << target;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_FALSE(res.hasHeader("X-Request-ID"));
  }
}

TEST_F(HttpTest, RequestLogEntries) {
  get("/health?verbose=1");
  get("/api/v1/nothing");
  HttpRequest opt;
  opt.method = "OPTIONS";
  opt.target = "/x";
  send(opt);
  std::vector<boost::json::object> log;
  for (int i = 0; i < 100 && log.size() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    log = service->requestLog();
  }
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("path"), "/health");
  EXPECT_EQ(log[0].at("method"), "GET");
  EXPECT_EQ(log[0].at("status"), 200);
  EXPECT_TRUE(log[0].at("latency").is_int64());
  EXPECT_EQ(log[1].at("status"), 404);
  EXPECT_EQ(log[2].at("status"), 204);
  EXPECT_EQ(log[2].at("method"), "OPTIONS");
  EXPECT_EQ(log[0].size(), 7u);
}

TEST_F(HttpTest, AuthorizationValueIsTrimmedByTheHttpLayer) {
  std::string token = bearerFor("test-secret");
  HttpConnection c(service->port());
  c.sendRaw("GET /api/v1/search/suggest HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
            "   \r\n\r\n");
  EXPECT_EQ(c.receive().status, 200);
  c.sendRaw("GET /api/v1/search?q=x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer \r\n\r\n");
  auto refused = c.receive();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"Invalid authorization header"})");
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
  HttpConnection c(service->port());
  HttpRequest r;
  r.target = "/health";
  for (int i = 0; i < 20; ++i) {
    auto res = c.send(r);
    ASSERT_EQ(res.status, 200);
    EXPECT_TRUE(res.keepAlive);
  }
  // Pipelined requests are answered in order.
  c.sendRaw("GET /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.receive().status, 404);
  EXPECT_EQ(c.receive().status, 200);
}

TEST_F(HttpTest, MalformedRequestsGet400) {
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n",
                          "GET /he%zzlth HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /health HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    HttpConnection c(service->port());
    c.sendRaw(raw);
    auto res = c.receive();
    EXPECT_EQ(res.status, 400) << raw;
    EXPECT_TRUE(c.closedByPeer(2000)) << raw;
  }
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(HttpTest, OversizedBodyGets413WithoutReadingIt) {
  HttpConnection c(service->port());
  c.sendRaw("POST /api/v1/index HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n");
  auto res = c.receive();
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, R"({"error":"Request body too large"})");
}

TEST_F(HttpTest, OversizedHeadersGet431) {
  HttpConnection c(service->port());
  c.sendRaw("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') +
            "\r\n\r\n");
  EXPECT_EQ(c.receive().status, 431);
  EXPECT_TRUE(c.closedByPeer(3000));
}

TEST_F(HttpTest, LargeBodyWithinTheLimitIsAccepted) {
  HttpRequest r;
  r.method = "POST";
  r.target = "/api/v1/index/bulk";
  r.body = std::string(8 * 1024 * 1024, 'x');
  r.headers.emplace_back("Expect", "100-continue");
  r.headers.emplace_back("Authorization", bearerFor("test-secret"));
  auto res = send(r);
  // Read whole and handed to the endpoint, whose binding refuses it.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"invalid character 'x' looking for beginning of value"})");
}

}  // namespace
}  // namespace search::test
