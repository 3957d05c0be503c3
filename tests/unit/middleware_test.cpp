/*
 * Drives the global middleware chain (Recovery, Logger, CORS, RequestID, registered in that order)
 * over a router with two test endpoints, using dispatch to run one request and inspect the
 * resulting context and headers. LogCapture routes the Logger middleware's output into a temporary
 * file so a test can read its entries back. The tests pin down CORS headers on every answer
 * including 404 and 500, an OPTIONS preflight that ends before any request ID is set, request IDs
 * that are echoed or generated, the exact shape of the request log entry, and Recovery's 500
 * answer with credentials kept out of the log.
 */
#include "internal/middleware/middleware.h"
#include "internal/log/logger.h"
#include "tests/unit/dispatch.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

namespace http = search::http;
namespace mw = search::middleware;
using search::test::dispatch;

// A logger whose lines land in a temporary file the test can read back.
class LogCapture {
 public:
  // The members are declared file_, sink_, then logger, so the initializer list builds them in
  // that order and each one can use the one before it.
  LogCapture() : file_(std::tmpfile()), sink_(fileno(file_)), logger(sink_) {}
  ~LogCapture() { std::fclose(file_); }

  // Flushes the Sink first and the stdio stream second, so lines still buffered in the Sink reach
  // the file before it is rewound and read.
  std::string text() {
    sink_.flush();
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  search::log::Sink sink_;

 public:
  search::log::Logger logger;
};

// The global chain over a router with a few test endpoints.
struct Fixture {
  // The members are declared logs, out, router, so the capture logger and the output stream
  // already exist when the router is built and the middleware is registered.
  explicit Fixture(bool debug = false) : router(false, out) {
    router.use(mw::Recovery(logs.logger, debug));
    router.use(mw::Logger(logs.logger));
    router.use(mw::CORS());
    router.use(mw::RequestID());
    router.handle("GET", "/ok", "Ok", [](http::Context& c) -> boost::asio::awaitable<void> {
      c.json(200, R"({"ok":true})");
      co_return;
    });
    // Sets a Content-Type and then throws; the Recovery test expects this header to be gone from
    // the 500 answer.
    router.handle("GET", "/boom", "Boom", [](http::Context& c) -> boost::asio::awaitable<void> {
      c.setHeader("Content-Type", "application/json; charset=utf-8");
      throw std::runtime_error("endpoint exploded");
      co_return;
    });
  }
  LogCapture logs;
  std::ostringstream out;
  http::Router router;
};

TEST(Middleware, CorsHeadersOnEveryAnswer) {
  Fixture f;
  // /missing is not registered and answers 404, /boom throws and answers 500; both must still
  // carry the CORS headers and a 36-character request ID.
  for (const char* target : {"/ok", "/missing", "/boom"}) {
    auto d = dispatch(f.router, "GET", target);
    SCOPED_TRACE(target);
    EXPECT_EQ(d.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(d.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(d.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(d.header("X-Request-ID").size(), 36u);
  }
}

// The preflight gets 204 with an empty body and CORS headers but no X-Request-ID, so CORS answers
// it before RequestID runs; the Logger middleware, registered earlier, still records status 204.
TEST(Middleware, PreflightStopsBeforeRequestId) {
  Fixture f;
  auto d = dispatch(f.router, "OPTIONS", "/ok");
  EXPECT_EQ(d.ctx.status, 204);
  EXPECT_EQ(d.ctx.body, "");
  EXPECT_EQ(d.header("X-Request-ID"), "");
  EXPECT_EQ(d.header("Access-Control-Allow-Origin"), "*");
  auto log = f.logs.text();
  EXPECT_NE(log.find(R"("status":204)"), std::string::npos) << log;
}

TEST(Middleware, RequestIdEchoedOrGenerated) {
  Fixture f;
  // A non-empty incoming ID, even one with a space in it, is echoed unchanged and stored in the
  // context under request_id.
  auto echoed = dispatch(f.router, "GET", "/ok", {{"X-Request-ID", "abc 123"}});
  EXPECT_EQ(echoed.header("X-Request-ID"), "abc 123");
  const auto* stored = echoed.ctx.get("request_id");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->as_string(), "abc 123");

  // An empty header counts as absent: a and b both get fresh version-4 UUIDs, and the two must
  // differ.
  std::regex uuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = dispatch(f.router, "GET", "/ok", {{"X-Request-ID", ""}});
  auto b = dispatch(f.router, "GET", "/ok");
  EXPECT_TRUE(std::regex_match(a.header("X-Request-ID"), uuidV4)) << a.header("X-Request-ID");
  EXPECT_TRUE(std::regex_match(b.header("X-Request-ID"), uuidV4)) << b.header("X-Request-ID");
  EXPECT_NE(a.header("X-Request-ID"), b.header("X-Request-ID"));
}

TEST(Middleware, RequestLogEntry) {
  Fixture f;
  // Only the path is logged, so q=secret must not appear; /missing adds a second entry with status
  // 404.
  dispatch(f.router, "GET", "/ok?q=secret");
  dispatch(f.router, "GET", "/missing");
  std::istringstream lines(f.logs.text());
  std::vector<boost::json::object> entries;
  std::vector<std::string> raw;
  for (std::string line; std::getline(lines, line);) {
    raw.push_back(line);
    entries.push_back(boost::json::parse(line).as_object());
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("msg"), "Request");
  EXPECT_EQ(entries[0].at("level"), "info");
  EXPECT_EQ(entries[0].at("method"), "GET");
  EXPECT_EQ(entries[0].at("path"), "/ok");
  EXPECT_EQ(entries[0].at("status"), 200);
  EXPECT_TRUE(entries[0].at("latency").is_int64());
  EXPECT_EQ(entries[1].at("status"), 404);
  // Keys in alphabetical order, nothing else.
  std::regex shape(
      R"(^\{"latency":\d+,"level":"info","method":"GET","msg":"Request","path":"/ok","status":200,"time":"[^"]+"\}$)");
  EXPECT_TRUE(std::regex_match(raw[0], shape)) << raw[0];
}

// Recovery answers 500 with an empty body and drops the handler's Content-Type, yet keeps the
// headers already set by CORS and RequestID. The log holds the exception text but no Request
// entry, and the Authorization value is never logged.
TEST(Middleware, RecoveryAnswers500AndKeepsHeaders) {
  Fixture f;
  auto d = dispatch(f.router, "GET", "/boom", {{"Authorization", "Bearer topsecret"}});
  EXPECT_EQ(d.ctx.status, 500);
  EXPECT_EQ(d.ctx.body, "");
  EXPECT_EQ(d.header("Content-Type"), "");
  EXPECT_EQ(d.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(d.header("X-Request-ID").size(), 36u);
  auto log = f.logs.text();
  EXPECT_NE(log.find("endpoint exploded"), std::string::npos);
  EXPECT_EQ(log.find(R"("msg":"Request")"), std::string::npos) << "no request log entry";
  EXPECT_EQ(log.find("topsecret"), std::string::npos);

  // The router keeps serving.
  EXPECT_EQ(dispatch(f.router, "GET", "/ok").ctx.status, 200);
}

TEST(Middleware, RecoveryInDebugModeShowsHeadWithCredentialsMasked) {
  // In debug mode the request line and headers go to the log, with Authorization, the lower-case
  // proxy-authorization and Cookie shown as *; any other header is logged as it was sent.
  Fixture f(/*debug=*/true);
  dispatch(f.router, "GET", "/boom",
           {{"Authorization", "Bearer topsecret"},
            {"proxy-authorization", "Basic proxysecret"},
            {"Cookie", "session=cookiesecret"},
            {"X-Custom", "visible"}});
  auto log = f.logs.text();
  EXPECT_NE(log.find("GET /boom"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: *"), std::string::npos) << log;
  EXPECT_NE(log.find("proxy-authorization: *"), std::string::npos) << log;
  EXPECT_NE(log.find("Cookie: *"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Custom: visible"), std::string::npos) << log;
  for (const char* secret : {"topsecret", "proxysecret", "cookiesecret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

}  // namespace
