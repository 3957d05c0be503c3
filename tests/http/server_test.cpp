// The HTTP server's time-outs and size limits, seen from raw sockets: the
// service runs with time-outs of tens of seconds, here they are set short so
// each behaviour shows within a bounded wait.
#include "internal/core/io_pool.h"
#include "internal/http/server.h"
#include "tests/support/ports.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace search::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle and read differ so that one applied in place of the other shows.
constexpr milliseconds kIdle = 600ms;
constexpr milliseconds kRead = 900ms;
constexpr milliseconds kWrite = 600ms;
// Room for a loaded machine when waiting for something that must happen.
constexpr milliseconds kSlack = 3s;
// Longer than the idle and read time-outs together.
constexpr milliseconds kSlowAnswer = kIdle + kRead;
// Far more than the socket buffers of both ends can hold.
constexpr std::size_t kBigBody = 16u * 1024 * 1024;

ServerOptions shortTimeouts() {
  ServerOptions o;
  o.idle_timeout = kIdle;
  o.read_timeout = kRead;
  o.write_timeout = kWrite;
  return o;
}

// "/slow" answers after a pause, "/big" answers with kBigBody bytes, anything
// else tells how many body bytes it received.
asio::awaitable<void> serveForTests(Context& ctx) {
  ctx.status = 200;
  if (ctx.request.path == "/slow") {
    asio::steady_timer pause(co_await asio::this_coro::executor, kSlowAnswer);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    ctx.body = "slow";
  } else if (ctx.request.path == "/big") {
    ctx.body.assign(kBigBody, 'x');
  } else {
    ctx.body = "received " + std::to_string(ctx.request.body.size());
  }
}

struct Response {
  int status = 0;  // 0: no complete answer arrived
  std::string body;
};

// What the server did with a connection within a wait.
struct Waited {
  enum Outcome { Open, Closed } outcome = Open;
  milliseconds after{0};  // from the start of the wait
  std::string data;       // bytes that arrived before the close
};

// A blocking loopback client; every receive gives up after 5 s.
class Client {
 public:
  explicit Client(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Before connect, so that the window offered to the server stays small.
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the server has gone away.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer with a Content-Length body.
  Response receive() {
    Response r;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome()) return r;
    }
    std::string head = buffer_.substr(0, headEnd + 2);
    buffer_.erase(0, headEnd + 4);
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return r;
    std::size_t length = 0;
    static constexpr std::string_view kLength = "\r\nContent-Length: ";
    if (auto at = head.find(kLength); at != std::string::npos) {
      length = std::stoul(head.substr(at + kLength.size()));
    }
    while (buffer_.size() < length) {
      if (!readSome()) return r;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    r.status = std::stoi(head.substr(9, 3));
    return r;
  }

  // Waits up to `limit` for the server to close the connection, keeping what
  // it sends meanwhile. A reset counts as a close.
  Waited waitForServer(milliseconds limit) {
    Waited w;
    w.data = std::exchange(buffer_, {});
    auto start = Clock::now();
    auto deadline = start + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max(left, 0ms).count())) <= 0) {
        if (Clock::now() >= deadline) break;
        continue;
      }
      char chunk[16 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        w.data.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      w.outcome = Waited::Closed;
      break;
    }
    w.after = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return w;
  }

  // Like waitForServer, but sends one byte of `trickle` every 100 ms while
  // waiting, never the whole of it.
  Waited trickleUntilClosed(std::string_view trickle, milliseconds limit) {
    Waited w;
    auto start = Clock::now();
    std::size_t sent = 0;
    while (Clock::now() - start < limit && sent + 1 < trickle.size()) {
      if (!send(trickle.substr(sent++, 1))) {
        w.outcome = Waited::Closed;
        break;
      }
      auto step = waitForServer(100ms);
      w.data += step.data;
      if (step.outcome == Waited::Closed) {
        w.outcome = Waited::Closed;
        break;
      }
    }
    w.after = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return w;
  }

 private:
  bool readSome() {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string post(std::size_t bodySize) {
  return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" +
         std::string(bodySize, 'b');
}

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    pool_->start();
    // The free port may be taken by another process before we bind it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      server_ = std::make_unique<Server>(*pool_, serveForTests, options);
      port_ = test::freeLoopbackPort();
      auto listening = server_->listen(std::to_string(port_));
      if (listening) {
        server_->start();
        return;
      }
      server_.reset();
    }
    FAIL() << "no free port to listen on";
  }

  void TearDown() override {
    if (server_) {
      // Each test has closed its clients by now, so every session ends at once.
      auto began = Clock::now();
      server_->shutdown(5s);
      bool drained = Clock::now() - began < 5s;
      EXPECT_TRUE(drained) << "connections still served at the end of the test";
      pool_->stop();
      pool_->join();
      // A session still alive is destroyed with the pool and then touches its
      // server: keep the server then, so a failed test does not also crash.
      if (!drained) (void)server_.release();
    }
  }

  Client connect(int receiveBuffer = 0) {
    Client c(port_, receiveBuffer);
    EXPECT_TRUE(c.connected());
    return c;
  }

  // Declared first: outlives the server.
  std::unique_ptr<IoPool> pool_ = std::make_unique<IoPool>(2);
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// --- Idle connections -------------------------------------------------------

struct IdleCase {
  const char* name;
  bool answerFirst;  // one request answered before the connection goes idle
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleTimeoutTest : public ServerTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTimeoutTest, ClosedOnceIdleForTheTimeoutAndNotBefore) {
  start(shortTimeouts());
  // Taken before the server can start its idle clock: the close cannot
  // legitimately come less than kIdle after this.
  auto began = Clock::now();
  Client c = connect();
  if (GetParam().answerFirst) {
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.receive();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "received 0");
  }
  auto w = c.waitForServer(kIdle + kSlack);
  auto closedAfter = Clock::now() - began;
  EXPECT_EQ(w.outcome, Waited::Closed) << "still open after " << w.after.count() << " ms";
  EXPECT_EQ(w.data, "") << "an idle connection is closed without an answer";
  EXPECT_GE(closedAfter, kIdle * 9 / 10) << "closed before the idle time-out";
}

INSTANTIATE_TEST_SUITE_P(Connections, IdleTimeoutTest,
                         ::testing::Values(IdleCase{"KeepAliveAfterAnAnswer", true},
                                           IdleCase{"NeverSendsAnything", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Slow requests ----------------------------------------------------------

struct SlowCase {
  const char* name;
  std::string upFront;  // sent at once
  std::string trickle;  // then one byte every 100 ms, never completed
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class ReadTimeoutTest : public ServerTest, public ::testing::WithParamInterface<SlowCase> {};

// Bytes keep arriving far more often than the time-out, so only a deadline
// for the whole request can end it.
TEST_P(ReadTimeoutTest, TotalDeadlineClosesWithoutAnswer) {
  start(shortTimeouts());
  Client c = connect();
  const auto& param = GetParam();
  auto began = Clock::now();
  if (!param.upFront.empty()) {
    ASSERT_TRUE(c.send(param.upFront));
  }
  auto w = c.trickleUntilClosed(param.trickle, kRead + kSlack);
  auto closedAfter = Clock::now() - began;
  EXPECT_EQ(w.outcome, Waited::Closed) << "still reading after " << w.after.count() << " ms";
  // The server gives up silently: no 408 or other answer.
  EXPECT_EQ(w.data, "");
  EXPECT_GE(closedAfter, kRead * 9 / 10) << "closed before the read time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReadTimeoutTest,
    ::testing::Values(
        SlowCase{"Head", "", "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(1000, 'a')},
        SlowCase{"Body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n",
                 std::string(1000, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Time-outs that must not apply -------------------------------------------

TEST_F(ServerTest, AnswerSlowerThanIdleAndReadTimeoutsIsDelivered) {
  start(shortTimeouts());
  Client c = connect();
  ASSERT_TRUE(c.send(get("/slow")));
  auto r = c.receive();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow");
}

TEST_F(ServerTest, OthersAreServedWhileIdleAndSlowConnectionsWait) {
  ServerOptions o;
  // Far longer than this test waits: every connection opened stays open
  // unless the server cannot serve them side by side.
  o.idle_timeout = 20s;
  o.read_timeout = 20s;
  start(o);

  std::vector<Client> waiting;
  for (int i = 0; i < 200; ++i) waiting.push_back(connect());
  Client slow = connect();
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: t\r\nX-Half: "));
  Client keptAlive = connect();
  ASSERT_TRUE(keptAlive.send(get("/")));
  ASSERT_EQ(keptAlive.receive().status, 200);

  Client fresh = connect();
  ASSERT_TRUE(fresh.send(get("/")));
  auto r = fresh.receive();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "received 0");

  // All of them were open while the fresh request was answered.
  waiting.push_back(std::move(slow));
  waiting.push_back(std::move(keptAlive));
  int closed = 0;
  for (auto& c : waiting) closed += c.waitForServer(0ms).outcome == Waited::Closed;
  EXPECT_EQ(closed, 0);
}

// A client that stops reading cannot hold the server's writer forever.
TEST_F(ServerTest, WriteTimeoutCutsAnAnswerTheClientDoesNotRead) {
  start(shortTimeouts());
  Client c = connect(/*receiveBuffer=*/16 * 1024);
  ASSERT_TRUE(c.send(get("/big")));
  std::this_thread::sleep_for(kWrite + 1s);
  auto w = c.waitForServer(kSlack);
  EXPECT_EQ(w.outcome, Waited::Closed);
  EXPECT_GT(w.data.size(), 0u) << "the answer had started";
  EXPECT_LT(w.data.size(), kBigBody) << "the whole answer went out";
}

// --- Size limits ------------------------------------------------------------

struct LimitCase {
  const char* name;
  std::string request;
  int status;
  bool closes;  // the server ends the connection after answering
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public ServerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, AnswersAndEndsConnectionWhenOverLimit) {
  ServerOptions o = shortTimeouts();
  o.body_limit = 1024;
  o.header_limit = 1024;
  // Longer than the wait below, so that a close there is the refusal's own.
  o.idle_timeout = 20s;
  start(o);
  const auto& param = GetParam();
  Client c = connect();
  ASSERT_TRUE(c.send(param.request));
  auto r = c.receive();
  EXPECT_EQ(r.status, param.status);
  if (param.closes) {
    auto w = c.waitForServer(kSlack);
    EXPECT_EQ(w.outcome, Waited::Closed);
    EXPECT_EQ(w.data, "");
  } else {
    EXPECT_EQ(r.body, "received 1024");
    ASSERT_TRUE(c.send(get("/")));
    EXPECT_EQ(c.receive().status, 200) << "the connection is kept alive";
  }
}

std::string chunked(std::size_t chunks, std::size_t chunkSize) {
  std::string s = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunkSize);
  for (std::size_t i = 0; i < chunks; ++i) s += size + std::string(chunkSize, 'c') + "\r\n";
  return s + "0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LimitTest,
    ::testing::Values(
        LimitCase{"BodyAtLimit", post(1024), 200, false},
        LimitCase{"DeclaredBodyOverLimit", post(1025), 413, true},
        LimitCase{"ChunkedBodyOverLimit", chunked(2, 600), 413, true},
        LimitCase{"HeadOverLimit",
                  "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(2048, 'a') + "\r\n\r\n",
                  431, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace search::http
