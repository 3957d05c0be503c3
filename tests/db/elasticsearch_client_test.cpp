#include "internal/db/elasticsearch_client.h"

#include "internal/core/io_pool.h"
#include "tests/support/es_stand_in.h"
#include "tests/support/ports.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using search::Result;
using search::db::ElasticsearchClient;
using search::db::EsClientOptions;
using search::db::EsRequestOptions;
using search::db::EsResponse;
using search::test::EsStandIn;
using Reply = EsStandIn::Reply;

// Upper bound for anything a test waits on; reached only when the code under
// test hangs.
constexpr auto kBoundedWait = 10s;

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Starts the request as a coroutine on `ctx` and returns a future for its result.
std::future<Result<EsResponse>> start(asio::io_context& ctx,
                                      const std::shared_ptr<ElasticsearchClient>& client,
                                      http::verb method, std::string path, std::string body = {},
                                      EsRequestOptions options = {}) {
  auto promise = std::make_shared<std::promise<Result<EsResponse>>>();
  auto future = promise->get_future();
  asio::co_spawn(
      ctx,
      [=]() mutable -> asio::awaitable<void> {
        promise->set_value(
            co_await client->request(method, std::move(path), std::move(body), options));
      },
      asio::detached);
  return future;
}

Result<EsResponse> await(std::future<Result<EsResponse>> future) {
  if (future.wait_for(kBoundedWait) != std::future_status::ready) {
    throw std::runtime_error("request did not complete in time");
  }
  return future.get();
}

class EsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.start(); }

  std::shared_ptr<ElasticsearchClient> client(EsClientOptions options = {}) {
    return clientFor(es_.url(), options);
  }
  std::shared_ptr<ElasticsearchClient> clientFor(const std::string& url,
                                                 EsClientOptions options = {}) {
    auto created = ElasticsearchClient::create(url, pool_.contexts(), options);
    if (!created) {
      throw std::runtime_error("create failed: " + created.error().message);
    }
    return created.value();
  }

  Result<EsResponse> send(const std::shared_ptr<ElasticsearchClient>& c, http::verb method,
                          std::string path, std::string body = {}, EsRequestOptions options = {}) {
    return await(start(pool_.context(0), c, method, std::move(path), std::move(body), options));
  }
  Result<EsResponse> get(const std::shared_ptr<ElasticsearchClient>& c, std::string path,
                         EsRequestOptions options = {}) {
    return send(c, http::verb::get, std::move(path), {}, options);
  }

  EsStandIn es_;
  search::IoPool pool_{2};  // declared last: stops before the stand-in does
};

std::string errorOf(const Result<EsResponse>& r) {
  return r.ok() ? "(no error)" : r.error().message;
}

// ---------------------------------------------------------------------------
// URL handling

TEST_F(EsClientTest, UrlSetsPathPrefixHostAndCredentials) {
  struct Case {
    std::string url;  // "{port}" stands for the stand-in's port
    std::string expected_target;
    std::string expected_authorization;  // "" = no Authorization header
    std::string expected_host;
    std::string expected_address;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:{port}", "/_cluster/health", "", "127.0.0.1:{port}", "127.0.0.1:{port}"},
      {"http://127.0.0.1:{port}/", "/_cluster/health", "", "127.0.0.1:{port}", "127.0.0.1:{port}"},
      {"http://127.0.0.1:{port}/es", "/es/_cluster/health", "", "127.0.0.1:{port}",
       "127.0.0.1:{port}"},
      {"http://127.0.0.1:{port}/es/v8///", "/es/v8/_cluster/health", "", "127.0.0.1:{port}",
       "127.0.0.1:{port}"},
      {"HTTP://127.0.0.1:{port}", "/_cluster/health", "", "127.0.0.1:{port}", "127.0.0.1:{port}"},
      // Percent-decoded before encoding: "elastic:s3cr@t".
      {"http://elastic:s3cr%40t@127.0.0.1:{port}/", "/_cluster/health",
       "Basic ZWxhc3RpYzpzM2NyQHQ=", "127.0.0.1:{port}", "127.0.0.1:{port}"},
      // The password starts at the first colon: "us er" / "p:w".
      {"http://us%20er:p:w@127.0.0.1:{port}/es", "/es/_cluster/health", "Basic dXMgZXI6cDp3",
       "127.0.0.1:{port}", "127.0.0.1:{port}"},
      {"http://reader@127.0.0.1:{port}", "/_cluster/health",
       "Basic cmVhZGVyOg==", "127.0.0.1:{port}", "127.0.0.1:{port}"},
      // A name goes through the resolver.
      {"http://localhost:{port}", "/_cluster/health", "", "localhost:{port}", "localhost:{port}"},
  };
  const std::string port = std::to_string(es_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    es_.clearRequests();
    auto es = clientFor(replaceAll(c.url, "{port}", port));
    EXPECT_EQ(es->address(), replaceAll(c.expected_address, "{port}", port));

    auto r = get(es, "/_cluster/health");
    ASSERT_TRUE(r.ok()) << errorOf(r);
    auto recorded = es_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].target, c.expected_target);
    EXPECT_EQ(recorded[0].header("Host"), replaceAll(c.expected_host, "{port}", port));
    EXPECT_EQ(recorded[0].hasHeader("Authorization"), !c.expected_authorization.empty());
    EXPECT_EQ(recorded[0].header("Authorization"), c.expected_authorization);
  }
}

TEST_F(EsClientTest, InfoAsksForTheRootUnderThePrefix) {
  auto es = clientFor(es_.url() + "/es/");
  es_.setHandler([](const EsStandIn::RecordedRequest& r) {
    return r.target == "/es/" ? EsStandIn::defaultReply({.method = r.method, .target = "/"})
                              : Reply{.status = 500};
  });
  auto promise = std::make_shared<std::promise<Result<EsResponse>>>();
  auto future = promise->get_future();
  asio::co_spawn(
      pool_.context(1),
      [es, promise]() -> asio::awaitable<void> { promise->set_value(co_await es->info()); },
      asio::detached);
  auto r = await(std::move(future));
  ASSERT_TRUE(r.ok()) << errorOf(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_NE(r->body.find("\"number\" : \"8.11.0\""), std::string::npos) << r->body;
}

TEST(EsClientUrlTest, RejectsBadUrlsWithoutRevealingThePassword) {
  struct Case {
    std::string url;
    std::string expected_fragment;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"https://elastic:hunter2@127.0.0.1:9200", "unsupported scheme \"https\""},
      {"ftp://127.0.0.1:9200", "unsupported scheme \"ftp\""},
      {"", "empty"},
      {"///", "empty"},
      {"http://", "no host"},
      {"http://elastic:hunter2@", "no host"},
      {"http://elastic:hunter2@127.0.0.1:99999", "invalid port \"99999\""},
      {"http://elastic:hunter2@127.0.0.1:0", "invalid port \"0\""},
      {"http://elastic:hunter2@[::1", "invalid"},
      {"http://elastic:hunter2@host name:9200", "invalid"},
      {"http://elastic:hunter2@127.0.0.1:9200/?pretty", "query"},
      {"127.0.0.1:9200", "invalid"},
      {"http://elastic:hunter%zz@127.0.0.1:9200", "invalid"},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto created = ElasticsearchClient::create(c.url, {&ctx});
    ASSERT_FALSE(created.ok());
    const std::string& text = created.error().message;
    EXPECT_NE(text.find(c.expected_fragment), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
  }
}

TEST(EsClientUrlTest, RejectsMissingContexts) {
  EXPECT_FALSE(ElasticsearchClient::create("http://127.0.0.1:9200", {}).ok());
  EXPECT_FALSE(ElasticsearchClient::create("http://127.0.0.1:9200", {nullptr}).ok());
}

// ---------------------------------------------------------------------------
// Request shape and answers

TEST_F(EsClientTest, SendsMethodPathHeadersAndBody) {
  struct Case {
    http::verb method;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {http::verb::post, "/velmora_messages/_search",
       R"({"query":{"match":{"text":"caf\u00e9 r\u00e9sum\u00e9"}}})"},
      {http::verb::get, "/velmora_messages/_search?q=hello%20world", ""},
      {http::verb::put, "/velmora_messages/_doc/42?refresh=true", R"({"text":"hi"})"},
      {http::verb::delete_, "/velmora_messages", ""},
      {http::verb::post, "/velmora_messages/_refresh", ""},
  };
  es_.setHandler(&EsStandIn::defaultReply);  // the answers compared below
  auto es = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.path);
    es_.clearRequests();
    auto r = send(es, c.method, c.path, c.body);
    ASSERT_TRUE(r.ok()) << errorOf(r);

    auto recorded = es_.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& req = recorded[0];
    EXPECT_EQ(req.method, http::to_string(c.method));
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), "search-service");
    EXPECT_FALSE(req.hasHeader("Authorization"));
    if (c.body.empty()) {
      EXPECT_FALSE(req.hasHeader("Content-Type"));
    } else {
      EXPECT_EQ(req.header("Content-Type"), "application/json");
      EXPECT_EQ(req.header("Content-Length"), std::to_string(c.body.size()));
    }

    auto expected = EsStandIn::defaultReply(req);
    EXPECT_EQ(r->status, expected.status);
    EXPECT_EQ(r->body, expected.body);
  }
}

TEST_F(EsClientTest, RejectsPathsThatWouldBreakTheRequestLine) {
  auto es = client();
  for (std::string path :
       {"", "velmora_messages/_search", "/a b", "/x HTTP/1.1\r\nX-Injected: 1\r\n\r\n"}) {
    SCOPED_TRACE(path);
    auto r = get(es, path);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(es_.requestCount(), 0u);
}

TEST_F(EsClientTest, StatusCodesAreResponsesNotErrors) {
  struct Case {
    unsigned status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {401, "security_exception"},
      {404, "index_not_found_exception"},
      {429, "es_rejected_execution_exception"},
      {503, "search_phase_execution_exception"},
  };
  auto es = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string body = search::test::errorReply(c.status, c.type, "reason for " + c.type);
    es_.setHandler(
        [&](const EsStandIn::RecordedRequest&) { return Reply{.status = c.status, .body = body}; });
    auto r = send(es, http::verb::post, "/velmora_messages/_search", "{}");
    ASSERT_TRUE(r.ok()) << errorOf(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(EsClientTest, HeadAnswerHasNoBodyAndKeepsTheConnection) {
  auto es = client();
  auto head = send(es, http::verb::head, "/");
  ASSERT_TRUE(head.ok()) << errorOf(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  // Reading a body after HEAD would swallow the next answer or hang.
  auto next = get(es, "/");
  ASSERT_TRUE(next.ok()) << errorOf(next);
  EXPECT_EQ(next->status, 200u);
  EXPECT_EQ(es_.connectionsAccepted(), 1u);
}

TEST_F(EsClientTest, LargeAnswerArrivesWhole) {
  std::string big(std::size_t{8} << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  es_.setHandler([&](const EsStandIn::RecordedRequest&) { return Reply{.body = big}; });
  auto es = client();
  for (int i = 0; i < 2; ++i) {
    auto r = get(es, "/velmora_messages/_doc/big");
    ASSERT_TRUE(r.ok()) << errorOf(r);
    EXPECT_EQ(r->body.size(), big.size());
    EXPECT_TRUE(r->body == big);
  }
  EXPECT_EQ(es_.connectionsAccepted(), 1u);
}

TEST_F(EsClientTest, AnswerLargerThanTheLimitIsAnError) {
  es_.setHandler([](const EsStandIn::RecordedRequest& r) {
    return r.target == "/big" ? Reply{.body = std::string(std::size_t{2} << 20, 'x')}
                              : Reply{.body = "{}"};
  });
  auto es = client({.max_response_bytes = std::size_t{1} << 20});
  auto r = get(es, "/big");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("larger than 1048576 bytes"), std::string::npos)
      << r.error().message;
  auto small = get(es, "/small");
  ASSERT_TRUE(small.ok()) << errorOf(small);
  EXPECT_EQ(small->body, "{}");
}

// ---------------------------------------------------------------------------
// Connection pool

TEST_F(EsClientTest, SequentialRequestsReuseOneConnection) {
  auto es = client();
  for (int i = 0; i < 20; ++i) {
    auto r = send(es, http::verb::post, "/velmora_messages/_search", R"({"size":1})");
    ASSERT_TRUE(r.ok()) << errorOf(r);
    ASSERT_EQ(r->status, 200u);
  }
  EXPECT_EQ(es_.requestCount(), 20u);
  EXPECT_EQ(es_.connectionsAccepted(), 1u);
}

TEST_F(EsClientTest, ConnectionCloseAnswerIsNotReused) {
  struct Case {
    const char* name;
    Reply::Action action;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"server closes", Reply::Action::CloseAfterRespond, {}},
      // The client must not wait for the close to notice it.
      {"server lingers", Reply::Action::Respond, {{"Connection", "close"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    es_.setHandler([&](const EsStandIn::RecordedRequest& r) {
      Reply reply = EsStandIn::defaultReply(r);
      reply.action = c.action;
      reply.headers = c.headers;
      return reply;
    });
    auto es = client();
    std::size_t accepted_before = es_.connectionsAccepted();
    for (int i = 0; i < 3; ++i) {
      auto r = get(es, "/");
      ASSERT_TRUE(r.ok()) << errorOf(r);
      EXPECT_EQ(r->status, 200u);
    }
    EXPECT_EQ(es_.connectionsAccepted() - accepted_before, 3u);
  }
}

TEST_F(EsClientTest, ConnectionsIdleBeyondTheIdleTimeoutAreNotReused) {
  auto es = client({.idle_timeout = 1s});
  ASSERT_TRUE(get(es, "/").ok());
  ASSERT_TRUE(get(es, "/").ok());
  EXPECT_EQ(es_.connectionsAccepted(), 1u);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(get(es, "/").ok());
  EXPECT_EQ(es_.connectionsAccepted(), 2u);
}

TEST_F(EsClientTest, KeepsAtMostMaxIdleConnections) {
  constexpr std::size_t kBurst = 6;
  // Each request waits until the whole burst has arrived, so every burst
  // needs kBurst connections at the same moment.
  es_.setHandler([this](const EsStandIn::RecordedRequest& r) {
    es_.waitForRequests(kBurst, kBoundedWait);
    return EsStandIn::defaultReply(r);
  });
  auto es = client({.max_idle_per_context = 2});
  for (int burst = 0; burst < 2; ++burst) {
    es_.clearRequests();
    std::vector<std::future<Result<EsResponse>>> futures;
    for (std::size_t i = 0; i < kBurst; ++i) {
      futures.push_back(start(pool_.context(0), es, http::verb::get, "/"));
    }
    for (auto& f : futures) {
      auto r = await(std::move(f));
      ASSERT_TRUE(r.ok()) << errorOf(r);
    }
  }
  // The second burst found 2 idle connections and opened the rest.
  EXPECT_EQ(es_.connectionsAccepted(), kBurst + (kBurst - 2));
  EXPECT_EQ(es_.maxInFlight(), kBurst);
}

TEST_F(EsClientTest, ConnectionClosedByTheServerWhileIdleIsReplaced) {
  for (bool idempotent : {true, false}) {
    SCOPED_TRACE(idempotent ? "idempotent" : "not idempotent");
    auto es = client();
    es_.clearRequests();
    std::size_t accepted_before = es_.connectionsAccepted();
    ASSERT_TRUE(get(es, "/").ok());
    es_.closeIdleConnections();

    auto r = send(es, http::verb::post, "/velmora_messages/_doc", R"({"text":"once"})",
                  {.idempotent = idempotent});
    ASSERT_TRUE(r.ok()) << errorOf(r);
    EXPECT_EQ(es_.requestCount(), 2u);  // the document went out exactly once
    EXPECT_EQ(es_.connectionsAccepted() - accepted_before, 2u);
  }
}

TEST_F(EsClientTest, PooledConnectionFailingBeforeTheAnswerIsRetriedOnlyWhenIdempotent) {
  struct Case {
    bool idempotent;
    bool expect_ok;
    std::size_t expected_deliveries;  // of the second request
  };
  for (const Case& c : {Case{true, true, 2}, Case{false, false, 1}}) {
    SCOPED_TRACE(c.idempotent ? "idempotent" : "not idempotent");
    es_.resetHandler();
    auto es = client();
    ASSERT_TRUE(get(es, "/").ok());  // leaves one pooled connection

    // The server reads the next request and closes without answering, once:
    // what a client sees when the server dropped the connection just as the
    // request went out.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    es_.setHandler([dropped](const EsStandIn::RecordedRequest& r) {
      if (!dropped->exchange(true)) {
        return Reply{.action = Reply::Action::Drop};
      }
      return EsStandIn::defaultReply(r);
    });
    es_.clearRequests();
    std::size_t accepted_before = es_.connectionsAccepted();
    auto r =
        send(es, http::verb::post, "/velmora_messages/_search", "{}", {.idempotent = c.idempotent});
    EXPECT_EQ(r.ok(), c.expect_ok) << errorOf(r);
    if (!c.expect_ok) {
      EXPECT_EQ(r.error().message, "EOF");
    }
    EXPECT_EQ(es_.requestCount(), c.expected_deliveries);
    EXPECT_EQ(es_.connectionsAccepted() - accepted_before, c.expected_deliveries - 1);
  }
}

TEST_F(EsClientTest, DroppedFreshConnectionIsAnErrorWithoutRetry) {
  es_.setHandler(
      [](const EsStandIn::RecordedRequest&) { return Reply{.action = Reply::Action::Drop}; });
  auto es = client();
  auto r = send(es, http::verb::post, "/velmora_messages/_search", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "EOF");
  EXPECT_EQ(es_.requestCount(), 1u);

  es_.resetHandler();
  auto next = send(es, http::verb::post, "/velmora_messages/_search", "{}");
  ASSERT_TRUE(next.ok()) << errorOf(next);
  EXPECT_EQ(next->status, 200u);
}

// ---------------------------------------------------------------------------
// Connecting and time-outs

TEST_F(EsClientTest, RefusedConnectionNamesTheAddressButNotThePassword) {
  auto es = clientFor("http://elastic:hunter2@127.0.0.1:" + std::to_string(es_.port()));
  es_.stop();
  auto r = get(es, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(es_.port()) + ": connect: connection refused");

  es_.start();  // same port
  auto again = get(es, "/");
  ASSERT_TRUE(again.ok()) << errorOf(again);
  EXPECT_EQ(again->status, 200u);
}

// A listener whose accept queue is full and never drained: the kernel drops
// further connection attempts, so they time out.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 0) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connect until an attempt stays pending: from then on the queue is full.
    for (int i = 0; i < 16 && !full_; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      // Non-blocking: the outcome shows in poll() below.
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      full_ = ::poll(&p, 1, 200) == 0;
    }
  }
  ~FullBacklogListener() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    ::close(listen_fd_);
  }
  bool full() const { return full_; }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST_F(EsClientTest, ConnectTimeoutIsAnIoTimeout) {
  FullBacklogListener listener;
  if (!listener.full()) {
    GTEST_SKIP() << "the kernel accepted every connection attempt";
  }
  auto es =
      clientFor("http://127.0.0.1:" + std::to_string(listener.port()), {.connect_timeout = 150ms});
  auto r = get(es, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(listener.port()) + ": i/o timeout");
}

TEST_F(EsClientTest, ResponseTimeoutFailsThatRequestOnly) {
  es_.setHandler([](const EsStandIn::RecordedRequest& r) {
    Reply reply = EsStandIn::defaultReply(r);
    if (r.target == "/slow/_search") {
      reply.delay = 5s;
    }
    return reply;
  });
  auto es = client();
  auto slow = send(es, http::verb::post, "/slow/_search", "{}", {.response_timeout = 100ms});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message, "response timeout after 100ms");

  auto next = send(es, http::verb::post, "/fast/_search", "{}", {.response_timeout = 100ms});
  ASSERT_TRUE(next.ok()) << errorOf(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(EsClientTest, ZeroTimeoutWaitsBeyondTheDefault) {
  es_.setHandler([](const EsStandIn::RecordedRequest& r) {
    Reply reply = EsStandIn::defaultReply(r);
    reply.delay = 400ms;
    return reply;
  });
  auto es = client({.response_timeout = 100ms});
  auto with_default = get(es, "/");
  ASSERT_FALSE(with_default.ok());
  EXPECT_EQ(with_default.error().message, "response timeout after 100ms");

  auto unlimited = get(es, "/", {.response_timeout = 0ms});
  ASSERT_TRUE(unlimited.ok()) << errorOf(unlimited);
  EXPECT_EQ(unlimited->status, 200u);
}

TEST_F(EsClientTest, ServerStoppingDuringAHangingAnswerEndsTheWait) {
  es_.setHandler(
      [](const EsStandIn::RecordedRequest&) { return Reply{.action = Reply::Action::Hang}; });
  auto es = client();
  auto pending = start(pool_.context(0), es, http::verb::get, "/", {}, {.response_timeout = 0ms});
  ASSERT_TRUE(es_.waitForRequests(1, kBoundedWait));
  EXPECT_EQ(es_.inFlight(), 1u);
  es_.stop();
  auto r = await(std::move(pending));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "EOF");
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(EsClientTest, ConcurrentRequestsFromTwoThreadsGetTheirOwnAnswers) {
  es_.setHandler(
      [](const EsStandIn::RecordedRequest& r) { return Reply{.body = r.target + "|" + r.body}; });
  auto es = client();
  constexpr int kPerThread = 40;
  std::vector<std::pair<std::string, std::future<Result<EsResponse>>>> calls;
  for (int i = 0; i < kPerThread; ++i) {
    for (std::size_t ctx = 0; ctx < 2; ++ctx) {
      std::string path = "/echo/" + std::to_string(ctx) + "/" + std::to_string(i);
      std::string body = R"({"n":)" + std::to_string(i) + "}";
      std::string expected = path;
      expected += '|';
      expected += body;
      calls.emplace_back(std::move(expected),
                         start(pool_.context(ctx), es, http::verb::post, path, body));
    }
  }
  for (auto& [expected, future] : calls) {
    auto r = await(std::move(future));
    ASSERT_TRUE(r.ok()) << errorOf(r);
    EXPECT_EQ(r->body, expected);
  }
  EXPECT_EQ(es_.requestCount(), 2u * kPerThread);
}

TEST_F(EsClientTest, CallerOutsideThePoolResumesOnItsOwnExecutor) {
  auto es = client();
  asio::io_context own;
  std::optional<Result<EsResponse>> result;
  std::thread::id resumed_on;
  asio::co_spawn(
      own,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await es->request(http::verb::get, "/"));
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  own.run_for(kBoundedWait);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << errorOf(*result);
  EXPECT_EQ((*result)->status, 200u);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// ---------------------------------------------------------------------------
// The stand-in's body helpers, which other tests build their answers with

TEST(EsStandInBodiesTest, SearchReplyHasElasticsearchShape) {
  auto full = boost::json::parse(search::test::searchReply(
      7,
      R"([{"_index":"m","_id":"1","_score":1.5,"_source":{}},{"_index":"m","_id":"2","_score":2.25,"_source":{}}])"));
  EXPECT_EQ(full.at("hits").at("total").at("value").as_int64(), 7);
  EXPECT_EQ(full.at("hits").at("total").at("relation").as_string(), "eq");
  EXPECT_EQ(full.at("hits").at("max_score").as_double(), 2.25);
  EXPECT_EQ(full.at("hits").at("hits").at(1).at("_id").as_string(), "2");
  EXPECT_FALSE(full.at("timed_out").as_bool());

  auto empty = boost::json::parse(search::test::searchReply(0));
  EXPECT_TRUE(empty.at("hits").at("max_score").is_null());
  EXPECT_TRUE(empty.at("hits").at("hits").as_array().empty());

  EXPECT_THROW(search::test::searchReply(1, R"({"_id":"1"})"), std::invalid_argument);
}

TEST(EsStandInBodiesTest, ErrorReplyHasElasticsearchShape) {
  auto error =
      boost::json::parse(search::test::errorReply(400, "parse_exception", R"(unexpected "quote")"));
  EXPECT_EQ(error.at("status").as_int64(), 400);
  EXPECT_EQ(error.at("error").at("type").as_string(), "parse_exception");
  EXPECT_EQ(error.at("error").at("reason").as_string(), R"(unexpected "quote")");
  EXPECT_EQ(error.at("error").at("root_cause").at(0).at("type").as_string(), "parse_exception");
}

}  // namespace
