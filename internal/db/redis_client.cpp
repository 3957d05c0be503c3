#include "internal/db/redis_client.h"

#include "internal/core/io_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive/list.hpp>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <future>

namespace search::db {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kInitialReadBuffer = 16 * 1024;
constexpr std::size_t kMaxReadBuffer = 256 * 1024;
constexpr std::size_t kFeedPiece = 4 * 1024;
// A write buffer that grew past this for one large command is given back.
constexpr std::size_t kKeptWriteBuffer = 1024 * 1024;
// Keeps redisFormatCommandArgv's int arithmetic far from overflowing.
constexpr std::size_t kMaxCommandBytes = 1024u * 1024 * 1024;

Error closedError() { return Error{"redis: client is closed"}; }
Error deadlineError() { return Error{"redis: deadline exceeded"}; }

// System messages start with a capital; ours continue a sentence.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string hostPort(const std::string& host, std::string_view port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':';
  out += port;
  return out;
}

struct CommandDeleter {
  void operator()(char* p) const { redisFreeCommand(p); }
};

// One command in RESP, as encoded by hiredis.
struct EncodedCommand {
  std::unique_ptr<char, CommandDeleter> bytes;
  std::size_t size = 0;
};

Result<EncodedCommand> encode(std::span<const std::string_view> args) {
  if (args.empty()) return Error{"redis: empty command"};
  std::size_t total = 0;
  for (auto a : args) total += a.size();
  if (total > kMaxCommandBytes || args.size() > kMaxCommandBytes) {
    return Error{"redis: command too large"};
  }

  constexpr std::size_t kInline = 8;
  std::array<const char*, kInline> inlinePtrs;
  std::array<std::size_t, kInline> inlineLens;
  std::vector<const char*> heapPtrs;
  std::vector<std::size_t> heapLens;
  const char** ptrs = inlinePtrs.data();
  std::size_t* lens = inlineLens.data();
  if (args.size() > kInline) {
    heapPtrs.resize(args.size());
    heapLens.resize(args.size());
    ptrs = heapPtrs.data();
    lens = heapLens.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    ptrs[i] = args[i].data() != nullptr ? args[i].data() : "";
    lens[i] = args[i].size();
  }

  char* out = nullptr;
  const int n = redisFormatCommandArgv(&out, static_cast<int>(args.size()), ptrs, lens);
  EncodedCommand cmd{std::unique_ptr<char, CommandDeleter>(out), 0};
  if (n < 0 || out == nullptr) return Error{"redis: cannot encode the command: out of memory"};
  cmd.size = static_cast<std::size_t>(n);
  return cmd;
}

// A caller waiting for its reply. It lives in the caller's coroutine frame;
// the shard's FIFO links to it. The timer is both the deadline and the wake-up:
// whoever completes the waiter cancels it.
struct Waiter
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  explicit Waiter(asio::io_context& ctx) : wake(ctx) {}

  void complete(Result<RedisReply> r) {
    result.emplace(std::move(r));
    wake.cancel();
  }

  asio::steady_timer wake;
  std::optional<Result<RedisReply>> result;
};
using WaiterQueue = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

// One TCP connection and its parser. Coroutines of a connection hold it by
// shared_ptr and stop at their next step once it is dead; a dead connection
// never touches the shard's queues again.
struct Connection {
  explicit Connection(asio::io_context& ctx) : socket(ctx), setupTimer(ctx) {}

  void growReadBuffer() {
    readCapacity = std::min(readCapacity * 2, kMaxReadBuffer);
    readBuffer = std::make_unique_for_overwrite<char[]>(readCapacity);
  }

  tcp::socket socket;
  asio::steady_timer setupTimer;  // bounds resolve + connect + handshake
  std::optional<tcp::resolver> resolver;
  std::optional<RedisReplyReader> reader;  // created by the handshake
  std::unique_ptr<char[]> readBuffer;
  std::size_t readCapacity = 0;
  std::string outgoing;  // the batch being written

  bool ready = false;    // handshake done: commands may be written
  bool writing = false;  // a writer coroutine is running
  bool dead = false;
  bool setupTimedOut = false;
};

}  // namespace

// All state of one io_context's connection. Everything except `closed_` and
// `closeClaimed_` is touched only on that context's thread.
class RedisShard : public std::enable_shared_from_this<RedisShard> {
 public:
  RedisShard(asio::io_context& ctx, const RedisOptions& options)
      : ctx_(ctx), options_(options), address_(hostPort(options.host, options.port)) {
    std::vector<std::string_view> auth{"AUTH", options_.password};
    const std::string db = std::to_string(options_.database);
    std::vector<std::string_view> select{"SELECT", db};
    if (!options_.password.empty()) appendEncoded(handshake_, auth);
    appendEncoded(handshake_, select);
  }

  asio::awaitable<Result<RedisReply>> run(EncodedCommand cmd, Clock::time_point start,
                                          std::optional<std::chrono::milliseconds> deadline);

  // From any thread.
  void shutdown();

 private:
  static void appendEncoded(std::string& out, std::span<const std::string_view> args) {
    auto cmd = encode(args);
    if (cmd) out.append(cmd->bytes.get(), cmd->size);
  }

  void spawn(asio::awaitable<void> task, std::shared_ptr<Connection> conn);
  void startWriter(const std::shared_ptr<Connection>& conn);
  void fail(const std::shared_ptr<Connection>& conn, const Error& error);
  void closeNow();

  asio::awaitable<void> connect(std::shared_ptr<Connection> conn);
  asio::awaitable<Status> openSocket(Connection& conn);
  asio::awaitable<Status> handshake(Connection& conn);
  asio::awaitable<void> readLoop(std::shared_ptr<Connection> conn);
  // Feeds bytes read from `conn` and completes the waiters of the replies
  // they end.
  Status deliver(Connection& conn, std::string_view bytes);
  asio::awaitable<void> writeLoop(std::shared_ptr<Connection> conn);

  std::string scrub(std::string text) const;
  Error readError(const Connection& conn, const error_code& ec) const;

  asio::io_context& ctx_;
  const RedisOptions options_;
  const std::string address_;
  std::string handshake_;  // AUTH (when a password is set) and SELECT, encoded

  // Invariant: no connection means nothing queued and nobody waiting.
  std::shared_ptr<Connection> conn_;
  std::string queued_;   // encoded commands not yet handed to the writer
  WaiterQueue pending_;  // in the order their commands were queued

  std::atomic<bool> closed_{false};
  std::atomic<bool> closeClaimed_{false};
};

// ---------------------------------------------------------------------------
// Commands

asio::awaitable<Result<RedisReply>> RedisShard::run(
    EncodedCommand cmd, Clock::time_point start,
    std::optional<std::chrono::milliseconds> deadline) {
  // Declared before the waiter: the waiter unlinks itself from `pending_` if
  // this frame is ever destroyed without finishing.
  const auto self = shared_from_this();
  if (closed_.load(std::memory_order_acquire)) co_return closedError();

  auto due = Clock::time_point::max();
  if (deadline && *deadline < std::chrono::hours(24 * 365)) {
    due = start + *deadline;
    if (due <= Clock::now()) co_return deadlineError();
  }

  Waiter waiter(ctx_);
  if (!conn_) {
    conn_ = std::make_shared<Connection>(ctx_);
    spawn(connect(conn_), conn_);
  }
  queued_.append(cmd.bytes.get(), cmd.size);
  cmd.bytes.reset();
  pending_.push_back(waiter);
  if (conn_->ready && !conn_->writing) startWriter(conn_);

  waiter.wake.expires_at(due);
  error_code ec;
  if (!waiter.result) std::tie(ec) = co_await waiter.wake.async_wait(kTuple);
  if (waiter.result) co_return std::move(*waiter.result);

  // Woken without a reply: the deadline passed, or the caller cancelled us.
  // Its reply may still come, and would go to the next waiter: drop the
  // connection and everything on it.
  const bool expired = !ec;
  if (conn_) {
    fail(conn_, Error{expired ? "redis: connection dropped: a command on it exceeded its deadline"
                              : "redis: connection dropped: a command on it was cancelled"});
  }
  co_return expired ? deadlineError() : Error{"redis: command cancelled"};
}

void RedisShard::spawn(asio::awaitable<void> task, std::shared_ptr<Connection> conn) {
  // The completion handler keeps the shard alive as long as the coroutine.
  asio::co_spawn(ctx_, std::move(task),
                 [self = shared_from_this(), conn = std::move(conn)](std::exception_ptr e) {
                   if (e) self->fail(conn, Error{"redis: internal error"});
                 });
}

void RedisShard::startWriter(const std::shared_ptr<Connection>& conn) {
  conn->writing = true;
  spawn(writeLoop(conn), conn);
}

void RedisShard::fail(const std::shared_ptr<Connection>& conn, const Error& error) {
  if (conn->dead) return;
  conn->dead = true;
  conn->setupTimer.cancel();
  if (conn->resolver) conn->resolver->cancel();
  error_code ignored;
  conn->socket.close(ignored);
  if (conn_ != conn) return;

  conn_.reset();
  queued_.clear();
  while (!pending_.empty()) {
    Waiter& w = pending_.front();
    pending_.pop_front();
    w.complete(error);
  }
}

// ---------------------------------------------------------------------------
// Connection set-up

asio::awaitable<void> RedisShard::connect(std::shared_ptr<Connection> conn) {
  conn->setupTimer.expires_after(options_.connect_timeout);
  conn->setupTimer.async_wait([weak = std::weak_ptr<Connection>(conn)](error_code ec) {
    auto c = weak.lock();
    if (ec || !c || c->ready || c->dead) return;
    c->setupTimedOut = true;
    if (c->resolver) c->resolver->cancel();
    error_code ignored;
    c->socket.close(ignored);
  });

  Status st = co_await openSocket(*conn);
  if (conn->dead) co_return;
  if (st) st = co_await handshake(*conn);
  if (conn->dead) co_return;
  if (!st) {
    fail(conn, st.error());
    co_return;
  }

  conn->setupTimer.cancel();
  conn->ready = true;
  spawn(readLoop(conn), conn);
  if (!queued_.empty()) startWriter(conn);
}

asio::awaitable<Status> RedisShard::openSocket(Connection& conn) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(options_.host, ec);
  unsigned port = 0;
  const auto& p = options_.port;
  const auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  const bool numericPort =
      perr == std::errc{} && end == p.data() + p.size() && port > 0 && port <= 65535;

  if (!ec && numericPort) {
    // The usual case skips the resolver, which runs on a thread of its own.
    endpoints.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    conn.resolver.emplace(ctx_);
    auto [rec, results] =
        co_await conn.resolver->async_resolve(options_.host, options_.port, kTuple);
    if (conn.dead) co_return Ok{};
    if (rec) {
      co_return Error{
          "dial tcp: lookup " + address_ + ": " +
          (conn.setupTimedOut ? std::string("i/o timeout") : lowerFirst(rec.message()))};
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return Error{"dial tcp: lookup " + address_ + ": no such host"};
  }

  std::string target = address_;
  error_code last;
  for (const auto& ep : endpoints) {
    target = hostPort(ep.address().to_string(), std::to_string(ep.port()));
    error_code ignored;
    conn.socket.close(ignored);
    conn.socket.open(ep.protocol(), last);
    if (last) continue;
    std::tie(last) = co_await conn.socket.async_connect(ep, kTuple);
    if (conn.dead) co_return Ok{};
    if (conn.setupTimedOut) co_return Error{"dial tcp " + target + ": i/o timeout"};
    if (!last) {
      // Small pipelined writes must not wait for Nagle.
      conn.socket.set_option(tcp::no_delay(true), ignored);
      co_return Ok{};
    }
  }
  co_return Error{"dial tcp " + target + ": connect: " + lowerFirst(last.message())};
}

// Sends AUTH and SELECT and waits for their answers before any command goes
// out: if SELECT failed, pipelined commands would already have run on the
// wrong database.
asio::awaitable<Status> RedisShard::handshake(Connection& conn) {
  auto reader = RedisReplyReader::create();
  if (!reader) co_return reader.error();
  conn.reader.emplace(std::move(reader).value());
  conn.readCapacity = kInitialReadBuffer;
  conn.readBuffer = std::make_unique_for_overwrite<char[]>(conn.readCapacity);

  auto [wec, written] = co_await asio::async_write(conn.socket, asio::buffer(handshake_), kTuple);
  if (conn.dead) co_return Ok{};
  if (wec) co_return readError(conn, wec);

  const bool withAuth = !options_.password.empty();
  const std::size_t expected = withAuth ? 2 : 1;
  std::size_t answered = 0;
  while (answered < expected) {
    auto [rec, n] = co_await conn.socket.async_read_some(
        asio::buffer(conn.readBuffer.get(), conn.readCapacity), kTuple);
    if (conn.dead) co_return Ok{};
    if (rec) co_return readError(conn, rec);
    if (auto fed = conn.reader->feed({conn.readBuffer.get(), n}); !fed) co_return fed.error();
    while (answered < expected) {
      auto reply = conn.reader->next();
      if (!reply) co_return reply.error();
      if (!reply->has_value()) break;
      const bool isAuth = withAuth && answered == 0;
      ++answered;
      RedisReply& answer = *reply.value();
      if (answer.kind != RedisReply::Kind::Error) continue;
      if (isAuth) co_return Error{"redis: AUTH failed: " + scrub(std::move(answer.str))};
      co_return Error{"redis: SELECT " + std::to_string(options_.database) +
                      " failed: " + scrub(std::move(answer.str))};
    }
  }
  // Anything more would be taken for the first command's reply.
  auto extra = conn.reader->next();
  if (!extra) co_return extra.error();
  if (extra->has_value()) co_return Error{"redis: protocol error: a reply nobody asked for"};
  co_return Ok{};
}

// ---------------------------------------------------------------------------
// Steady state: one reader and at most one writer per connection.

asio::awaitable<void> RedisShard::readLoop(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto [ec, n] = co_await conn->socket.async_read_some(
        asio::buffer(conn->readBuffer.get(), conn->readCapacity), kTuple);
    if (conn->dead) co_return;
    if (ec) {
      fail(conn, readError(*conn, ec));
      co_return;
    }
    // The parser moves the unread rest of its buffer to the front each time
    // it hands out a reply; fed a large read of many pipelined pages at once,
    // it would move most of them again for every reply. Fed in pieces, at
    // most one piece is moved per reply.
    for (std::size_t at = 0; at < n; at += kFeedPiece) {
      if (auto delivered =
              deliver(*conn, {conn->readBuffer.get() + at, std::min(kFeedPiece, n - at)});
          !delivered) {
        fail(conn, delivered.error());
        co_return;
      }
    }
    if (n == conn->readCapacity && conn->readCapacity < kMaxReadBuffer) conn->growReadBuffer();
  }
}

Status RedisShard::deliver(Connection& conn, std::string_view bytes) {
  if (auto fed = conn.reader->feed(bytes); !fed) return fed;
  // The bytes may end several replies, or none.
  for (;;) {
    auto reply = conn.reader->next();
    if (!reply) return reply.error();
    if (!reply->has_value()) return Ok{};
    if (pending_.empty()) return Error{"redis: protocol error: a reply nobody asked for"};
    Waiter& w = pending_.front();
    pending_.pop_front();
    w.complete(std::move(*reply.value()));
  }
}

asio::awaitable<void> RedisShard::writeLoop(std::shared_ptr<Connection> conn) {
  // Everything queued by the time the writer runs goes out in one write;
  // commands queued meanwhile form the next batch.
  while (!conn->dead && !queued_.empty()) {
    conn->outgoing.clear();
    conn->outgoing.swap(queued_);
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(conn->outgoing), kTuple);
    if (conn->dead) co_return;
    if (ec) {
      fail(conn, Error{"redis: write: " + lowerFirst(ec.message())});
      co_return;
    }
    if (conn->outgoing.capacity() > kKeptWriteBuffer) std::string().swap(conn->outgoing);
  }
  conn->writing = false;
}

std::string RedisShard::scrub(std::string text) const {
  const std::string& secret = options_.password;
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

Error RedisShard::readError(const Connection& conn, const error_code& ec) const {
  if (conn.setupTimedOut) {
    return Error{"redis: no answer to the connection handshake within " +
                 std::to_string(options_.connect_timeout.count()) + "ms"};
  }
  if (ec == asio::error::eof) return Error{"redis: connection closed by the server"};
  return Error{"redis: connection to " + address_ + ": " + lowerFirst(ec.message())};
}

// ---------------------------------------------------------------------------
// Closing

void RedisShard::closeNow() {
  if (closeClaimed_.exchange(true)) return;
  if (conn_) fail(conn_, closedError());
}

void RedisShard::shutdown() {
  closed_.store(true, std::memory_order_release);
  // A stopped context runs nothing of ours any more (its thread has left or is
  // leaving run()), so the state can be changed from here.
  if (ctx_.get_executor().running_in_this_thread() || ctx_.stopped()) {
    closeNow();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(ctx_, [self = shared_from_this(), done] {
    self->closeNow();
    done->set_value();
  });
  // The context may stop before it gets to the close; then do it here.
  while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (ctx_.stopped()) {
      closeNow();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// RedisClient

RedisClient::RedisClient(const std::vector<asio::io_context*>& contexts, RedisOptions options)
    : contexts_(contexts) {
  shards_.reserve(contexts_.size());
  for (auto* ctx : contexts_) shards_.push_back(std::make_shared<RedisShard>(*ctx, options));
}

RedisClient::~RedisClient() { close(); }

asio::awaitable<Result<RedisReply>> RedisClient::command(
    std::span<const std::string_view> args, std::optional<std::chrono::milliseconds> deadline) {
  const auto start = deadline ? Clock::now() : Clock::time_point{};
  if (closed_.load(std::memory_order_acquire)) co_return closedError();
  if (shards_.empty()) co_return Error{"redis: no I/O context to run commands on"};
  auto cmd = encode(args);
  if (!cmd) co_return cmd.error();

  const std::size_t shard = shardOf(co_await asio::this_coro::executor, contexts_);
  if (shard < shards_.size()) {
    co_return co_await shards_[shard]->run(std::move(cmd).value(), start, deadline);
  }
  // Callers outside the pool (start-up probe, tests) borrow shard 0 and are
  // resumed on their own executor.
  co_return co_await asio::co_spawn(
      *contexts_[0], shards_[0]->run(std::move(cmd).value(), start, deadline), asio::use_awaitable);
}

void RedisClient::close() {
  if (closed_.exchange(true)) return;
  for (auto& shard : shards_) shard->shutdown();
}

}  // namespace search::db
