/*
 * Tests the Redis client against a live test server and two scripted loopback servers, checking
 * reply decoding, binary arguments, the thread a caller resumes on, connection reuse, database
 * selection, authentication, deadlines, reconnection and closing. Each fixture starts a pool of
 * two I/O contexts before it builds a client on them. `start` spawns a command on one pool context
 * and returns a future. `run` waits on that future for at most `kBound`, so a hang fails the test
 * instead of blocking it. Replies are turned into text by `describe`, and each test compares that
 * text with the text it expects.
 */
#include "internal/db/redis_client.h"

#include "internal/core/io_pool.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace search::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RedisServer;
using Kind = RedisReply::Kind;
using Args = std::vector<std::string>;
using Deadline = std::optional<std::chrono::milliseconds>;

// Far more than any passing step needs; only a hang gets there.
constexpr auto kBound = 15s;

// Renders a reply as one comparable string, recursing into arrays: an LRANGE over a, "" and c
// gives "[string:a, string:, string:c]", so an empty string stays visible as "string:".
std::string describe(const RedisReply& r) {
  switch (r.kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Status:
      return "status:" + r.str;
    case Kind::Error:
      return "error-reply:" + r.str;
    case Kind::Integer:
      return "integer:" + std::to_string(r.integer);
    case Kind::String:
      return "string:" + r.str;
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += describe(r.elements[i]);
      }
      return out + "]";
    }
  }
  // Reached only for a kind value outside the listed cases.
  return "?";
}

// A client-side failure is prefixed "error:", while a server's error reply is "error-reply:", so
// tests can tell a failed command from an answered one.
std::string describe(const Result<RedisReply>& r) {
  return r.ok() ? describe(r.value()) : "error:" + r.error().message;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The arguments are taken by value, so they live in the coroutine frame; the string_views handed
// to `command` point into them and stay valid until the awaited command finishes.
asio::awaitable<Result<RedisReply>> send(RedisClient& client, Args args, Deadline deadline = {}) {
  std::vector<std::string_view> views(args.begin(), args.end());
  co_return co_await client.command(views, deadline);
}

// Turns a future that is still pending after `kBound` into an exception, so a stuck command fails
// the current test instead of blocking the run.
template <class T>
T await(std::future<T> f) {
  if (f.wait_for(kBound) != std::future_status::ready) {
    throw std::runtime_error("no answer within the test's bound");
  }
  return f.get();
}

// Loopback host, the server's port and its password; the database is left at the options' default.
RedisOptions optionsFor(const RedisServer& server) {
  RedisOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(server.port());
  o.password = server.password();
  return o;
}

// Two I/O threads and a client on them.
class ClientFixture : public ::testing::Test {
 protected:
  // The pool runs before any client is built on its contexts.
  ClientFixture() { pool_.start(); }

  // Replaces any earlier client, which the unique_ptr assignment destroys, so one test can build
  // several clients in turn.
  RedisClient& makeClient(RedisOptions options) {
    client_ = std::make_unique<RedisClient>(pool_.contexts(), std::move(options));
    return *client_;
  }

  // Sends from a coroutine on pool context `context`, without waiting.
  std::future<Result<RedisReply>> start(Args args, Deadline deadline = {},
                                        std::size_t context = 0) {
    // The command starts on the chosen pool context and so on that context's connection; the
    // future completes with the coroutine's result.
    return asio::co_spawn(pool_.context(context), send(*client_, std::move(args), deadline),
                          asio::use_future);
  }

  Result<RedisReply> run(Args args, Deadline deadline = {}, std::size_t context = 0) {
    return await(start(std::move(args), deadline, context));
  }

  // Returns once everything posted to the context so far has run as far as it
  // can: a command started before is then queued on its connection.
  void drain(std::size_t context) {
    std::promise<void> ran;
    asio::post(pool_.context(context), [&ran] { ran.set_value(); });
    // On timeout the ASSERT returns from `drain` early and marks the test failed.
    ASSERT_EQ(ran.get_future().wait_for(kBound), std::future_status::ready);
  }

  // Calls close() on another thread; false when it did not return in time.
  // The client is then leaked rather than destroyed under the running call.
  bool closesInTime() {
    // The promise is shared with the thread, so a detached closer can still set it after this call
    // has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread closer([client = client_.get(), done] {
      client->close();
      done->set_value();
    });
    if (finished.wait_for(kBound) == std::future_status::ready) {
      closer.join();
      return true;
    }
    closer.detach();
    (void)client_.release();
    return false;
  }

  // Declared before `client_`, so members are destroyed in reverse order and the client goes
  // before the pool it runs on.
  IoPool pool_{2};
  std::unique_ptr<RedisClient> client_;
};

class RedisClientTest : public ClientFixture {
 protected:
  // `server_` is built before this body runs, so the server is up when the client is made.
  RedisClientTest() { makeClient(optionsFor(server_)); }

  RedisServer server_;
};

// --- Replies and arguments ---------------------------------------------------

TEST_F(RedisClientTest, DecodesEveryReplyKind) {
  struct Step {
    Args args;
    std::string want;
  };
  // One step per reply kind, plus an empty string, an empty array and a nested array with nil
  // inside from the Lua script; the steps run in order and share keys.
  const std::vector<Step> steps = {
      {{"PING"}, "status:PONG"},
      {{"SET", "k", "v"}, "status:OK"},
      {{"GET", "k"}, "string:v"},
      {{"GET", "missing"}, "nil"},
      {{"SET", "empty", ""}, "status:OK"},
      {{"GET", "empty"}, "string:"},
      {{"INCRBY", "n", "-41"}, "integer:-41"},
      {{"RPUSH", "list", "a", "", "c"}, "integer:3"},
      {{"LRANGE", "list", "0", "-1"}, "[string:a, string:, string:c]"},
      {{"LRANGE", "no-list", "0", "-1"}, "[]"},
      {{"EVAL",
        "return {1, 'two', {3, false, {}}, redis.status_reply('FINE'), "
        "redis.error_reply('BAD thing')}",
        "0"},
       "[integer:1, string:two, [integer:3, nil, []], status:FINE, error-reply:BAD thing]"},
      // Server errors are replies, not failures.
      {{"GET"}, "error-reply:ERR wrong number of arguments for 'get' command"},
      {{"LPUSH", "k", "x"},
       "error-reply:WRONGTYPE Operation against a key holding the wrong kind of value"},
  };
  for (const auto& step : steps) {
    // The command name in the message identifies which step failed.
    EXPECT_EQ(describe(run(step.args)), step.want) << step.args[0];
  }
}

TEST_F(RedisClientTest, ArgumentsAreBinarySafeAndNeverAFormatString) {
  // The counted constructors take one byte past the visible characters, which is the literal's
  // terminating NUL, so NUL bytes, CR LF and printf-style sequences all sit inside the key and
  // value.
  const std::string key = std::string("key %s %d\r\n", 12) + std::string(1, '\0') + "end";
  const std::string value = std::string("%s%n%%\r\n*3\r\n", 13) + std::string(2, '\0') + "tail";
  ASSERT_EQ(describe(run({"SET", key, value})), "status:OK");
  EXPECT_EQ(describe(run({"GET", key})), "string:" + value);
  // Read back through the server's own connection on database 8, independent of the client under
  // test.
  EXPECT_EQ(server_.cmd(8, {"GET", key}), value);
}

TEST_F(RedisClientTest, EmptyCommandIsAnError) {
  // The client rejects an empty argument list itself, before anything is sent.
  EXPECT_EQ(describe(run({})), "error:redis: empty command");
}

TEST_F(RedisClientTest, LargeValuesRoundTripAlongsideSmallReplies) {
  std::string big(1 << 20, '\0');
  // Each byte is (i*7 + i/251) mod 256, so all byte values occur and the pattern shifts every 251
  // bytes instead of repeating with a short period.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) % 256);
  ASSERT_EQ(describe(run({"SET", "big", big})), "status:OK");
  // 1048576 is 1 << 20: the whole value was stored.
  EXPECT_EQ(server_.cmd(8, {"STRLEN", "big"}), "1048576");

  // Pipelined on one connection: the small reply sits between two large ones.
  auto first = start({"GET", "big"});
  // All three start on context 0 without waiting, so they share one connection and the replies
  // arrive in order: large, small, large.
  auto small = start({"ECHO", "small"});
  auto second = start({"GET", "big"});
  for (auto* f : {&first, &second}) {
    auto r = await(std::move(*f));
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r->kind, Kind::String);
    EXPECT_TRUE(r->str == big) << "a large reply came back altered, size " << r->str.size();
  }
  EXPECT_EQ(describe(await(std::move(small))), "string:small");
}

// --- Where commands run --------------------------------------------------------

TEST_F(RedisClientTest, CallerOutsideThePoolIsServedAndResumedOnItsOwnThread) {
  // A context outside the pool, driven by this thread through `run_for`.
  asio::io_context own;
  std::optional<Result<RedisReply>> got;
  bool resumedOnOwnThread = false;
  asio::co_spawn(
      own,
      [&]() -> asio::awaitable<void> {
        Args echo{"ECHO", "outside"};  // named: g++ 12 rejects braced lists in co_await
        got.emplace(co_await send(*client_, std::move(echo)));
        // Checked after the co_await: the reply must bring the coroutine back to `own`, not to a
        // pool thread.
        resumedOnOwnThread = own.get_executor().running_in_this_thread();
      },
      asio::detached);
  own.run_for(kBound);

  ASSERT_TRUE(got.has_value()) << "the command did not finish";
  EXPECT_EQ(describe(*got), "string:outside");
  EXPECT_TRUE(resumedOnOwnThread);
}

TEST_F(RedisClientTest, ConcurrentCommandsOnBothThreadsGetTheirOwnReplies) {
  // Pairs alternate between the two contexts; each value has its index and a length varying with i
  // % 64, so a reply handed to the wrong caller fails the comparison.
  constexpr int kPairs = 2000;
  std::atomic<int> finished{0};
  std::atomic<int> matched{0};
  std::promise<void> all;
  for (int i = 0; i < kPairs; ++i) {
    asio::co_spawn(
        pool_.context(i % 2),
        [&, i]() -> asio::awaitable<void> {
          const std::string key = "key:" + std::to_string(i);
          const std::string value = "value-" + std::to_string(i) + std::string(i % 64, 'x');
          Args setArgs{"SET", key, value};
          Args getArgs{"GET", key};
          auto set = co_await send(*client_, std::move(setArgs));
          auto get = co_await send(*client_, std::move(getArgs));
          if (set.ok() && set->kind == Kind::Status && get.ok() && get->kind == Kind::String &&
              get->str == value) {
            ++matched;
          }
          // The atomic increment gives each coroutine a distinct count, so exactly one sees kPairs
          // and sets the promise once.
          if (++finished == kPairs) all.set_value();
        },
        asio::detached);
  }
  ASSERT_EQ(all.get_future().wait_for(kBound), std::future_status::ready)
      << finished.load() << " of " << kPairs << " finished";
  EXPECT_EQ(matched.load(), kPairs);
}

TEST_F(RedisClientTest, ReusesOneConnectionPerThread) {
  // Fifty sequential commands on context 0 leave one connection at the server.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(describe(run({"PING"}, {}, 0)), "status:PONG");
  EXPECT_EQ(server_.connectedClients(), 1);

  for (int i = 0; i < 50; ++i) ASSERT_EQ(describe(run({"PING"}, {}, 1)), "status:PONG");
  std::vector<std::future<Result<RedisReply>>> burst;
  for (int i = 0; i < 200; ++i) burst.push_back(start({"PING"}, {}, i % 2));
  for (auto& f : burst) ASSERT_EQ(describe(await(std::move(f))), "status:PONG");
  // Adding context 1 and a burst across both contexts adds exactly one more connection.
  EXPECT_EQ(server_.connectedClients(), 2);
}

// --- Database and authentication -----------------------------------------------

TEST_F(RedisClientTest, WritesGoToTheConfiguredDatabase) {
  struct Case {
    std::optional<int> database;  // nullopt: the default
    int expected;
  };
  // Without a database the client is expected to write to 8; with 3 it writes to 3. Each pass
  // checks that database 0 stays untouched.
  for (const Case& c : {Case{std::nullopt, 8}, Case{3, 3}}) {
    RedisOptions options = optionsFor(server_);
    if (c.database) options.database = *c.database;
    makeClient(options);
    const std::string key = "db-check-" + std::to_string(c.expected);
    ASSERT_EQ(describe(run({"SET", key, "here"})), "status:OK");
    EXPECT_EQ(server_.cmd(c.expected, {"GET", key}), "here");
    EXPECT_EQ(server_.cmd(0, {"EXISTS", key}), "0");
  }
}

TEST_F(RedisClientTest, UnknownDatabaseFailsTheCommandsInsteadOfUsingAnother) {
  RedisOptions options = optionsFor(server_);
  // 99 is outside the server's range; the command must fail with the SELECT error, and nothing
  // must be written to database 0.
  options.database = 99;
  makeClient(options);
  const auto r = run({"SET", "stray", "1"});
  EXPECT_TRUE(contains(describe(r), "error:redis: SELECT 99 failed: ERR DB index is out of range"))
      << describe(r);
  EXPECT_EQ(server_.cmd(0, {"EXISTS", "stray"}), "0");
}

TEST(RedisClientAuth, AuthenticatesOnlyWithTheRightPasswordAndNeverEchoesIt) {
  struct Case {
    std::string serverPassword;
    std::string clientPassword;
    std::string want;  // prefix of the described result
  };
  const std::vector<Case> cases = {
      {"s3rver-pass", "s3rver-pass", "status:OK"},
      {"s3rver-pass", "not-the-pass-1", "error:redis: AUTH failed: "},
      {"", "unneeded-pass-2", "error:redis: AUTH failed: "},
      // No password configured: the server refuses the handshake's SELECT.
      {"s3rver-pass", "", "error:redis: SELECT 8 failed: NOAUTH"},
  };
  for (const auto& c : cases) {
    // A fresh server per case, started with that case's password, or with none when it is empty.
    RedisServer server({c.serverPassword});
    IoPool pool(1);
    pool.start();
    RedisOptions options = optionsFor(server);
    options.password = c.clientPassword;
    RedisClient client(pool.contexts(), options);

    // A pool of one context, so the command and the connection's handshake both run on context 0.
    const auto r = await(asio::co_spawn(pool.context(0), send(client, {"SET", "auth-key", "v"}),
                                        asio::use_future));
    const std::string text = describe(r);
    EXPECT_TRUE(text.starts_with(c.want)) << text;
    // The empty-password guard is needed because every text contains the empty string.
    EXPECT_FALSE(!c.clientPassword.empty() && contains(text, c.clientPassword)) << text;
    EXPECT_FALSE(!c.serverPassword.empty() && contains(text, c.serverPassword)) << text;
    if (r.ok() && r->kind == Kind::Status) {
      EXPECT_EQ(server.cmd(8, {"GET", "auth-key"}), "v");
    }
  }
}

// --- Failures and recovery -------------------------------------------------------

TEST_F(RedisClientTest, RecoversAfterTheServerRestarts) {
  ASSERT_EQ(describe(run({"SET", "before", "1"})), "status:OK");
  server_.stop();
  // While the server is down, the command fails instead of waiting.
  EXPECT_FALSE(run({"PING"}).ok());

  server_.start();
  (void)run({"PING"});  // may still meet the old connection
  EXPECT_EQ(describe(run({"SET", "after", "2"})), "status:OK");
  EXPECT_EQ(describe(run({"GET", "after"})), "string:2");
  EXPECT_EQ(server_.cmd(8, {"GET", "after"}), "2");
}

TEST_F(RedisClientTest, DeadlineOnAPausedServerFailsWithoutLeakingTheLateReply) {
  ASSERT_EQ(describe(run({"PING"})), "status:PONG");
  server_.pause();

  const auto began = std::chrono::steady_clock::now();
  // Both start on context 0, so the unbounded command waits on the same paused connection as the
  // bounded one.
  auto unbounded = start({"ECHO", "unbounded"});
  auto bounded = start({"ECHO", "stale"}, 300ms);
  const auto r = await(std::move(bounded));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(describe(r), "error:redis: deadline exceeded");
  // Measured from before both starts, so a deadline shorter than 300 ms shows up here.
  EXPECT_GE(waited, 300ms) << "the deadline fired early";
  // It shared the dropped connection, so it fails too instead of waiting on.
  EXPECT_FALSE(await(std::move(unbounded)).ok());

  // After the resume, commands are served on a new connection; the late answer to "stale" must not
  // come back as the reply to "fresh".
  server_.resume();
  EXPECT_EQ(describe(run({"ECHO", "fresh"})), "string:fresh");
  EXPECT_EQ(describe(run({"ECHO", "again"})), "string:again");
}

TEST_F(RedisClientTest, ConnectionSetUpIsBoundedByTheDeadlineAndTheConnectTimeout) {
  server_.pause();  // accepts connections, answers nothing
  RedisOptions options = optionsFor(server_);
  options.connect_timeout = 300ms;
  makeClient(options);

  // The 100 ms deadline is shorter than the 300 ms connect timeout, so the deadline error wins.
  EXPECT_EQ(describe(run({"PING"}, 100ms)), "error:redis: deadline exceeded");
  // Without a deadline the handshake timeout ends the wait, and its message gives the configured
  // 300ms.
  EXPECT_EQ(describe(run({"PING"})),
            "error:redis: no answer to the connection handshake within 300ms");

  server_.resume();
  EXPECT_EQ(describe(run({"PING"})), "status:PONG");
}

TEST_F(ClientFixture, ConnectFailuresFailEveryQueuedCommandAndNameTheAddress) {
  // A loopback port with no listener, so connecting is refused.
  const std::string port = std::to_string(test::freeLoopbackPort());
  struct Case {
    std::string port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {port, "error:dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"no-such-service-x", "error:dial tcp: lookup 127.0.0.1:no-such-service-x: "},
  };
  for (const auto& c : cases) {
    RedisOptions options;
    options.host = "127.0.0.1";
    options.port = c.port;
    options.password = "hidden-pass-3";
    makeClient(options);
    std::vector<std::future<Result<RedisReply>>> queued;
    // All three start before the connection attempt fails, so every queued command must get the
    // connect error, not only the first.
    for (int i = 0; i < 3; ++i) queued.push_back(start({"PING"}));
    for (auto& f : queued) {
      const std::string text = describe(await(std::move(f)));
      EXPECT_TRUE(text.starts_with(c.want)) << text;
      // The configured password must not appear in any failure text.
      EXPECT_FALSE(contains(text, options.password)) << text;
    }
  }
}

// --- Closing ------------------------------------------------------------------------

TEST_F(RedisClientTest, CloseFailsPendingAndLaterCommands) {
  ASSERT_EQ(describe(run({"PING"})), "status:PONG");
  server_.pause();
  auto pending = start({"ECHO", "never answered"});  // no deadline
  // Waits until the pending command is queued on its connection, so close() has something in
  // flight to fail.
  drain(0);

  ASSERT_TRUE(closesInTime());
  EXPECT_EQ(describe(await(std::move(pending))), "error:redis: client is closed");
  // Sent on context 1, which had no connection yet: closing covers every context.
  EXPECT_EQ(describe(run({"PING"}, {}, 1)), "error:redis: client is closed");
  // A second close() must also return within the bound.
  EXPECT_TRUE(closesInTime()) << "a second close must return too";
  server_.resume();
}

TEST_F(RedisClientTest, CloseAfterThePoolStoppedClosesTheConnections) {
  ASSERT_EQ(describe(run({"PING"}, {}, 0)), "status:PONG");
  ASSERT_EQ(describe(run({"PING"}, {}, 1)), "status:PONG");
  ASSERT_EQ(server_.connectedClients(), 2);
  pool_.stop();
  // Both pool threads are stopped and joined, so close() must close the connections without
  // running handlers on them.
  pool_.join();

  ASSERT_TRUE(closesInTime());
  const auto until = std::chrono::steady_clock::now() + kBound;
  // Polls every 10 ms for up to `kBound` until the server counts no clients.
  while (server_.connectedClients() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_.connectedClients(), 0);

  // Later commands fail at once, without needing the stopped threads.
  asio::io_context own;
  std::optional<Result<RedisReply>> got;
  asio::co_spawn(
      own,
      [&]() -> asio::awaitable<void> {
        Args ping{"PING"};
        got.emplace(co_await send(*client_, std::move(ping)));
      },
      asio::detached);
  own.run_for(kBound);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(describe(*got), "error:redis: client is closed");
}

// --- A misbehaving server -------------------------------------------------------------

// A loopback server that plays a script: for each accepted connection, in
// order, a list of steps; each waits until the bytes received contain
// `expect`, then sends each chunk as a write of its own, a moment apart, so
// that the client reads them separately.
class ScriptedServer {
 public:
  // `expect` is searched for in the bytes received after the previous step's match; `chunks` are
  // the replies to send once it is found.
  struct Step {
    std::string expect;
    std::vector<std::string> chunks;
  };
  using Script = std::vector<std::vector<Step>>;

  // Binding port 0 lets the system pick a free port; the accept loop is spawned before the thread
  // starts running the context.
  explicit ScriptedServer(Script script)
      : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    asio::co_spawn(ctx_, serve(), asio::detached);
    // `run_for(kBound)` ends the thread even when a script is never played through.
    thread_ = std::thread([this] { ctx_.run_for(kBound); });
  }
  ~ScriptedServer() {
    // Stopping the context ends a serve() still waiting to accept or read, so join() returns.
    ctx_.stop();
    thread_.join();
  }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Each inner list is served on one accepted connection, taken in order; once the list is used
  // up, no further connection is accepted. Any accept, read or write error ends the coroutine
  // without a reply.
  asio::awaitable<void> serve() {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (const auto& steps : script_) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      std::string received;
      for (const auto& step : steps) {
        std::size_t at;
        // Reads until the expected text appears somewhere in what has arrived, so it may span
        // several reads.
        while ((at = received.find(step.expect)) == std::string::npos) {
          char buf[4096];
          auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
          if (rec) co_return;
          received.append(buf, n);
        }
        // Drops everything through the match, so the next step only looks at later bytes.
        received.erase(0, at + step.expect.size());
        for (const auto& chunk : step.chunks) {
          auto [wec, written] = co_await asio::async_write(socket, asio::buffer(chunk), tuple);
          if (wec) co_return;
          // 20 ms between chunks so that each arrives at the client as a read of its own.
          asio::steady_timer pause(ctx_, 20ms);
          co_await pause.async_wait(tuple);
        }
      }
    }
  }

  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
};

// No password, since the scripted server does not check AUTH.
RedisOptions optionsFor(const ScriptedServer& server) {
  RedisOptions o;
  o.host = "127.0.0.1";
  o.port = server.port();
  return o;
}

TEST_F(ClientFixture, ProtocolErrorDropsTheConnectionAndTheNextCommandReconnects) {
  // Connection one answers the handshake's SELECT and then sends an invalid reply type. Connection
  // two waits for "$1\r\nb\r\n", the encoded argument of GET b, so both pipelined GETs have
  // arrived; then it splits "alpha" across two writes and puts "beta" in the same write as alpha's
  // end.
  ScriptedServer server({
      {{"SELECT", {"+OK\r\n"}}, {"PING", {"!garbage\r\n"}}},
      // Replies split inside one reply and merged across two.
      {{"SELECT", {"+OK\r\n"}}, {"$1\r\nb\r\n", {"$5\r\nal", "pha\r\n$4\r\nbeta\r\n"}}},
  });
  makeClient(optionsFor(server));

  // The invalid reply must fail the command as a protocol error and drop that connection.
  const std::string text = describe(run({"PING"}));
  EXPECT_TRUE(text.starts_with("error:redis: protocol error")) << text;

  // Both start without waiting and share the second connection.
  auto a = start({"GET", "a"});
  auto b = start({"GET", "b"});
  EXPECT_EQ(describe(await(std::move(a))), "string:alpha");
  EXPECT_EQ(describe(await(std::move(b))), "string:beta");
}

TEST_F(ClientFixture, UnaskedRepliesAreNeverHandedToTheNextCommand) {
  // Connection one sends an unrequested reply after PONG, connection two an extra reply after the
  // SELECT answer, and connection three behaves.
  ScriptedServer server({
      {{"SELECT", {"+OK\r\n"}}, {"PING", {"+PONG\r\n+SURPRISE\r\n"}}},
      {{"SELECT", {"+OK\r\n+EARLY\r\n"}}},
      {{"SELECT", {"+OK\r\n"}}, {"ECHO", {"$4\r\nmine\r\n"}}},
  });
  makeClient(optionsFor(server));

  EXPECT_EQ(describe(run({"PING"})), "status:PONG");
  // The surprise dropped that connection; an extra handshake reply drops the
  // next one before any command is sent on it.
  const std::string text = describe(run({"ECHO", "mine"}));
  EXPECT_TRUE(text.starts_with("error:redis: protocol error")) << text;
  // Only the third connection gives the right answer, after two reconnections.
  EXPECT_EQ(describe(run({"ECHO", "mine"})), "string:mine");
}

}  // namespace
}  // namespace search::db
