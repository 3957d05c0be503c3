/*
 * Tests the API route table and the underlying HTTP router by sending requests through the test
 * dispatch helper and checking the status, body and headers that come back. The fixture builds the
 * real table over a search service with no backends and a logger writing to /dev/null, so only
 * routing, token checks and the shared steps can shape a response. Debug output from building the
 * table goes into a string stream so route listings and redirect notices can be checked. The
 * RouterTest cases build small routers by hand to show parameter binding, how steps nest and how
 * abort stops a chain.
 */
#include "internal/api/router.h"
#include "internal/http/router.h"
#include "internal/service/search_service.h"
#include "tests/support/tokens.h"
#include "tests/unit/dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

using search::test::dispatch;
namespace http = search::http;

// The real route table over a service with no backends.
class ApiRouterTest : public ::testing::Test {
 protected:
  // Members start in declaration order, so devNull_ must stay above sink_, which takes its
  // descriptor, and logger_ must stay above service_ and handler_.
  ApiRouterTest()
      : devNull_(std::fopen("/dev/null", "w")),
        sink_(fileno(devNull_)),
        logger_(sink_),
        service_(nullptr, nullptr, logger_),
        handler_(service_, logger_) {
    search::config::Config cfg;
    // DebugModePrintsRoutesAndRedirects relies on this environment making the router write its
    // debug listing into debugOut_.
    cfg.Environment = "development";
    // The tests sign tokens with bearerFor("k"), so only tokens made with this same secret pass.
    cfg.JWTSecret = "k";
    router_ = search::api::NewRouter(handler_, cfg, logger_, debugOut_);
  }
  ~ApiRouterTest() override {
    // Flushes while the descriptor is still open, because fclose runs before sink_ is destroyed.
    sink_.flush();
    std::fclose(devNull_);
  }

  std::FILE* devNull_;
  search::log::Sink sink_;
  search::log::Logger logger_;
  search::service::SearchService service_;
  search::handler::SearchHandler handler_;
  std::ostringstream debugOut_;
  std::unique_ptr<http::Router> router_;
};

// Every case sends a valid token, so the status shows routing alone and not authentication.
TEST_F(ApiRouterTest, DispatchTable) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"GET", "/health", 200,
       R"({"elasticsearch":"not configured","redis":"not configured","service":"search-service","status":"healthy"})"},
      // Without backends every search answers an empty page.
      {"GET", "/api/v1/search/messages?q=x", 200,
       R"({"results":[],"total":0,"page":1,"per_page":20,"total_pages":0})"},
      {"GET", "/api/v1/search/files?q=x", 200, nullptr},
      {"GET", "/api/v1/search/users?q=x", 200, nullptr},
      {"GET", "/api/v1/search/channels?q=x", 200, nullptr},
      {"GET", "/api/v1/search?q=x", 200, nullptr},
      {"GET", "/api/v1/search/suggest?q=x", 200, R"({"suggestions":[]})"},
      // Writes with an empty body fail binding; without Elasticsearch a
      // delete fails.
      {"POST", "/api/v1/index", 400, R"({"error":"EOF"})"},
      {"POST", "/api/v1/index/message", 400, R"({"error":"EOF"})"},
      {"POST", "/api/v1/index/file", 400, R"({"error":"EOF"})"},
      {"POST", "/api/v1/index/bulk", 400, R"({"error":"EOF"})"},
      {"POST", "/api/v1/index/reindex", 400, R"({"error":"EOF"})"},
      {"DELETE", "/api/v1/index/messages/m1", 500, R"({"error":"Failed to delete document"})"},
      // Not found: no 405, no case folding, no HEAD, no cleaning.
      {"POST", "/api/v1/search", 404, "404 page not found"},
      {"GET", "/api/v1/nothing", 404, "404 page not found"},
      {"HEAD", "/health", 404, "404 page not found"},
      {"GET", "/HEALTH", 404, "404 page not found"},
      {"GET", "//health", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      {"DELETE", "/api/v1/index/messages", 404, nullptr},
      {"DELETE", "/api/v1/index/messages/a/b", 404, nullptr},
      {"DELETE", "/api/v1/index//m1", 404, nullptr},
      {"PUT", "/api/v1/index", 404, nullptr},
      // Pre-flight requests are answered by CORS, known path or not.
      {"OPTIONS", "/api/v1/search", 204, ""},
      {"OPTIONS", "/nowhere", 204, ""},
      // Trailing-slash redirects.
      {"GET", "/api/v1/search/", 301, nullptr},
      {"GET", "/health/", 301, nullptr},
      {"POST", "/api/v1/index/message/", 307, ""},
  };
  // Signed with the fixture's secret, so every API case gets past the token check.
  const std::string auth = search::test::bearerFor("k");
  for (const auto& c : cases) {
    auto d = dispatch(*router_, c.method, c.target, {{"Authorization", auth}});
    // Inside the loop, this tags each failure with the request that caused it.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(d.ctx.status, c.status);
    if (c.body) {
      EXPECT_EQ(d.ctx.body, c.body);
    }
  }
}

// A request must first have a header, then exactly "Bearer", one space and one token, and only
// then is the signature checked. substr(7) removes the seven characters of "Bearer " from
// bearerFor's result, so the same token can be sent with a lowercase scheme, a doubled space or a
// tab.
TEST_F(ApiRouterTest, ApiRoutesNeedAValidTokenHealthAndNotFoundDoNot) {
  struct Case {
    const char* target;
    std::string authorization;  // empty: no header
    unsigned status;
    const char* body;
  } cases[] = {
      {"/api/v1/search?q=x", "", 401, R"({"error":"Authorization required"})"},
      {"/api/v1/search?q=x", "bearer " + search::test::bearerFor("k").substr(7), 401,
       R"({"error":"Invalid authorization header"})"},
      {"/api/v1/search?q=x", "Basic dTpw", 401, R"({"error":"Invalid authorization header"})"},
      {"/api/v1/search?q=x", "Bearer  " + search::test::bearerFor("k").substr(7), 401,
       R"({"error":"Invalid authorization header"})"},
      {"/api/v1/search?q=x", "Bearer\t" + search::test::bearerFor("k").substr(7), 401,
       R"({"error":"Invalid authorization header"})"},
      {"/api/v1/search?q=x", "Bearer a b", 401, R"({"error":"Invalid authorization header"})"},
      {"/api/v1/search?q=x", "Bearer", 401, R"({"error":"Invalid authorization header"})"},
      {"/api/v1/search?q=x", "Bearer a.b.c", 401, R"({"error":"Invalid token"})"},
      {"/api/v1/search?q=x", search::test::bearerFor("other-key"), 401, R"({"error":"Invalid token"})"},
      {"/api/v1/search?q=x", search::test::bearerFor("k"), 200, nullptr},
      {"/health", "", 200, nullptr},
      {"/api/v1/nothing", "", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty authorization field leaves the header out, which is a different case from sending
    // it with an empty value.
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    auto d = dispatch(*router_, "GET", c.target, headers);
    SCOPED_TRACE(std::string(c.target) + " with '" + c.authorization + "'");
    EXPECT_EQ(d.ctx.status, c.status);
    if (c.body) {
      EXPECT_EQ(d.ctx.body, c.body);
    }
    // The content type, CORS origin and request id are still present on a rejected request, so the
    // shared steps ran before the token check stopped it.
    if (c.status == 401) {
      EXPECT_EQ(d.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(d.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(d.header("X-Request-ID").size(), 36u);
    }
  }
}

// The token's subject, here "user-9", is stored in the context under user_id as a JSON string.
TEST_F(ApiRouterTest, VerifiedSubjectIsStoredAsUserId) {
  auto d = dispatch(*router_, "GET", "/api/v1/search?q=x",
                    {{"Authorization", search::test::bearerFor("k", "user-9")}});
  const auto* uid = d.ctx.get("user_id");
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(*uid, boost::json::value("user-9"));
}

// An unknown path still runs the global steps, but its 404 body is plain text rather than JSON.
TEST_F(ApiRouterTest, NotFoundRunsGlobalChainWithPlainText) {
  auto d = dispatch(*router_, "GET", "/api/v1/nothing");
  EXPECT_EQ(d.header("Content-Type"), "text/plain");
  EXPECT_EQ(d.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(d.header("X-Request-ID").size(), 36u);
}

// A trailing-slash redirect copies the query string into Location and runs no step, so the CORS
// and request-id headers stay empty. The GET body escapes & as &amp;, while the POST gets a 307
// with no body.
TEST_F(ApiRouterTest, RedirectKeepsQueryAndRunsNoStep) {
  auto d = dispatch(*router_, "GET", "/api/v1/search/?q=a+b&page=2");
  EXPECT_EQ(d.ctx.status, 301);
  EXPECT_EQ(d.header("Location"), "/api/v1/search?q=a+b&page=2");
  EXPECT_EQ(d.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(d.header("X-Request-ID"), "");
  EXPECT_NE(d.ctx.body.find("/api/v1/search?q=a+b&amp;page=2"), std::string::npos);

  auto post = dispatch(*router_, "POST", "/api/v1/index/message/");
  EXPECT_EQ(post.header("Location"), "/api/v1/index/message");
  EXPECT_TRUE(post.ctx.body.empty());
}

// The prefix is cleaned before it is put in front of the path: characters such as <, >, . and ?
// are dropped, repeated slashes merge, a leading slash is added and a trailing one removed. For
// example "//a//b<script>" becomes "/a/bscript", and "<>" cleans down to nothing, so no prefix is
// added.
TEST_F(ApiRouterTest, ForwardedPrefixIsCleanedAndPrepended) {
  struct Case {
    const char* prefix;
    const char* location;
  } cases[] = {
      {"/gateway", "/gateway/api/v1/search"},
      {"gateway/", "/gateway/api/v1/search"},
      {"//a//b<script>", "/a/bscript/api/v1/search"},
      {"/x.y?z", "/xyz/api/v1/search"},
      {"<>", "/api/v1/search"},
  };
  for (const auto& c : cases) {
    auto d = dispatch(*router_, "GET", "/api/v1/search/", {{"X-Forwarded-Prefix", c.prefix}});
    EXPECT_EQ(d.header("Location"), c.location) << c.prefix;
  }
}

// The listing is written while the fixture builds the table. Each handler count covers the whole
// chain, which is why an API route reports more than /health.
TEST_F(ApiRouterTest, DebugModePrintsRoutesAndRedirects) {
  std::string out = debugOut_.str();
  EXPECT_NE(out.find("/health"), std::string::npos);
  EXPECT_NE(out.find("Health (5 handlers)"), std::string::npos);
  EXPECT_NE(out.find("GlobalSearch (6 handlers)"), std::string::npos);
  EXPECT_NE(out.find("/api/v1/index/:type/:id"), std::string::npos);
  // In debug mode a redirect also writes a notice into the same stream.
  dispatch(*router_, "GET", "/api/v1/search/");
  EXPECT_NE(debugOut_.str().find("redirecting request 301"), std::string::npos);
}

TEST(RouterTest, ReleaseModePrintsNothing) {
  std::ostringstream out;
  // false turns off debug output, so neither the route nor the /x/ redirect writes anything.
  http::Router r(false, out);
  r.handle("GET", "/x", "X", [](http::Context& c) -> boost::asio::awaitable<void> {
    c.json(200, "{}");
    co_return;
  });
  dispatch(r, "GET", "/x/");
  EXPECT_EQ(out.str(), "");
}

TEST(RouterTest, ParametersAndChainOrder) {
  std::ostringstream out;
  http::Router r(false, out);
  std::string trace;
  // trace is captured by reference so all steps add to one string, and name is captured by value
  // so each step keeps its own label.
  auto step = [&trace](std::string name) {
    return [&trace, name](http::Context& c) -> boost::asio::awaitable<void> {
      trace += name + ">";
      co_await c.next();
      trace += "<" + name;
    };
  };
  // Global steps run before group steps, and the group's "/v1" is joined in front of the route
  // path.
  r.use(step("global"));
  auto g = r.group("/v1");
  g.use(step("group"));
  g.handle("DELETE", "/items/:type/:id", "Del", [&trace](http::Context& c) -> boost::asio::awaitable<void> {
    trace += std::string(c.param("type")) + "/" + std::string(c.param("id"));
    c.json(204, "");
    co_return;
  });
  auto d = dispatch(r, "DELETE", "/v1/items/messages/m1");
  EXPECT_EQ(d.ctx.status, 204);
  // Code before next() runs from the outermost step inward, and code after it runs in reverse
  // order once the endpoint returns.
  EXPECT_EQ(trace, "global>group>messages/m1<group<global");
}

TEST(RouterTest, AbortStopsTheChain) {
  std::ostringstream out;
  http::Router r(false, out);
  bool endpointRan = false;
  // After a step writes a response and aborts, no later handler runs, and the response it wrote is
  // kept.
  r.use([](http::Context& c) -> boost::asio::awaitable<void> {
    c.json(401, R"({"error":"no"})");
    c.abort();
    co_return;
  });
  r.handle("GET", "/x", "X", [&endpointRan](http::Context&) -> boost::asio::awaitable<void> {
    endpointRan = true;
    co_return;
  });
  auto d = dispatch(r, "GET", "/x");
  EXPECT_EQ(d.ctx.status, 401);
  EXPECT_FALSE(endpointRan);
}

}  // namespace
