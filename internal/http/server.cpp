/*
 * Runs an HTTP/1.1 server over a pool of I/O contexts. One acceptor on the first context hands
 * each connection round-robin to a context. There, a coroutine reads requests with Beast, fills a
 * Context, calls the serve callback and writes the response head and body itself. Sessions
 * register per shard so that shutdown can cancel the ones waiting idle for a request. live_ and
 * accepting_ together tell shutdown when every session and the accept loop have ended. Requests
 * that are oversized or malformed get a JSON error, after which the connection is drained and
 * closed.
 */
#include "internal/http/server.h"

#include "internal/http/url.h"
#include "internal/json/writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <charconv>
#include <ctime>

namespace search::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

// Per-connection state that shutdown reads. stream points at a local inside session() and stays
// valid while the session is registered in sessions_.
struct Server::Session {
  beast::tcp_stream* stream = nullptr;
  bool idle = true;  // waiting for the first byte of a request
};

namespace {

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Statuses outside the list fall back to Beast's standard reason text.
    default: return beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  }
}

// 1xx, 204 and 304 responses carry no body and no Content-Length.
bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

const std::string& httpDate() {
  // Kept per thread and reformatted only when the second changes, so threads share no state and
  // need no lock.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
  }
  return text;
}

void appendHeaderValue(std::string& out, std::string_view v) {
  // A value must not end the header line early; a client's X-Request-ID is
  // echoed back, so be strict here.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void buildHead(std::string& head, const Context& ctx, std::size_t contentLength, bool keepAlive,
               bool http10) {
  head.clear();
  head += "HTTP/1.1 ";
  char num[8];
  // The 8-character buffer holds any three-digit status.
  auto r = std::to_chars(num, num + sizeof num, ctx.status);
  head.append(num, r.ptr);
  head.push_back(' ');
  head += reasonPhrase(ctx.status);
  head += "\r\n";
  // Handler headers are written in their order, then Date and, when a body is allowed,
  // Content-Length.
  for (const auto& [k, v] : ctx.headers) {
    head += k;
    head += ": ";
    appendHeaderValue(head, v);
    head += "\r\n";
  }
  head += "Date: ";
  head += httpDate();
  head += "\r\n";
  if (bodyAllowed(ctx.status)) {
    head += "Content-Length: ";
    r = std::to_chars(num, num + sizeof num, contentLength);
    head.append(num, r.ptr);
    head += "\r\n";
  }
  // HTTP/1.0 keeps a connection only when told keep-alive; HTTP/1.1 keeps it by default, so there
  // only closing is announced.
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
}

// The answer to a request that never reached the router.
Context protocolError(unsigned status, std::string_view message) {
  // A fresh Context with only the JSON error set, so no handler state or request data enters the
  // response.
  Context ctx;
  ctx.json(status, json::errorBody(message));
  return ctx;
}

}  // namespace

// The acceptor lives on context 0, and there is one session set per pool context, indexed by
// shard.
Server::Server(IoPool& pool, Serve serve, ServerOptions options)
    : pool_(pool),
      serve_(std::move(serve)),
      options_(options),
      acceptor_(pool.context(0)),
      sessions_(pool.size()) {}

Server::~Server() = default;

Status Server::listen(const std::string& port) {
  auto fail = [&](std::string_view what) {
    return Error{"listen tcp :" + port + ": " + std::string(what)};
  };
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Rejects empty text, non-digits, trailing characters and values above 65535; '0' passes.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return fail("invalid port \"" + port + "\"");
  }
  boost::system::error_code err;
  // Dual-stack where the machine has IPv6, else IPv4 only.
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(value));
  acceptor_.open(ep.protocol(), err);
  // If opening the IPv6 socket or clearing v6_only fails, the socket is closed and reopened as
  // IPv4 on the same port.
  if (!err) acceptor_.set_option(asio::ip::v6_only(false), err);
  if (err) {
    if (acceptor_.is_open()) acceptor_.close();
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(value));
    err.clear();
    acceptor_.open(ep.protocol(), err);
    if (err) return fail("socket: " + err.message());
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), err);
  acceptor_.bind(ep, err);
  if (err) return fail("bind: " + err.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, err);
  if (err) return fail("listen: " + err.message());
  return Ok{};
}

void Server::start() {
  // Set before the loop is spawned, so a shutdown that follows waits for the accept loop to
  // finish.
  accepting_ = true;
  asio::co_spawn(pool_.context(0), acceptLoop(), asio::detached);
}

asio::awaitable<void> Server::acceptLoop() {
  asio::steady_timer backoff(pool_.context(0));
  while (acceptor_.is_open()) {
    // Round-robin shard choice; the socket is created on that shard's context, so its session runs
    // there.
    std::size_t shard = nextShard_++ % pool_.size();
    auto [ec, socket] =
        co_await acceptor_.async_accept(pool_.context(shard), as_tuple(use_awaitable));
    if (!ec) {
      // Also during a stop: a connection accepted is a connection served.
      startSession(std::move(socket), shard);
      continue;
    }
    // Closing the acceptor, as acceptQueued does, ends a pending accept with operation_aborted and
    // so ends this loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    // Out of descriptors and the like: wait a little instead of spinning.
    backoff.expires_after(std::chrono::milliseconds(10));
    co_await backoff.async_wait(as_tuple(use_awaitable));
  }
  {
    // Cleared under mu_ so that shutdown's wait predicate sees it consistently, then the waiter is
    // woken.
    std::lock_guard lk(mu_);
    accepting_ = false;
  }
  idle_.notify_all();
}

void Server::startSession(tcp::socket socket, std::size_t shard) {
  // Counted before spawning, so live_ cannot reach zero while a session is still starting.
  ++live_;
  asio::co_spawn(pool_.context(shard), session(std::move(socket), shard), asio::detached);
}

// Connections the kernel completed before the stop are taken in, so that a
// request already sent on one is answered instead of reset.
void Server::acceptQueued() {
  boost::system::error_code ec;
  // Non-blocking, so accept fails with would-block once the backlog is empty, which ends the loop.
  acceptor_.non_blocking(true, ec);
  while (!ec) {
    std::size_t shard = nextShard_++ % pool_.size();
    tcp::socket socket(pool_.context(shard));
    acceptor_.accept(socket, ec);
    if (!ec) startSession(std::move(socket), shard);
  }
  // Closing here is what stops acceptLoop's pending accept.
  acceptor_.close(ec);
}

void Server::sessionEnded() {
  // Only the last session to end notifies. The lock is held so that a waiter between its predicate
  // check and its wait cannot miss the wake-up.
  if (--live_ == 0) {
    std::lock_guard lk(mu_);
    idle_.notify_all();
  }
}

asio::awaitable<void> Server::session(tcp::socket socket, std::size_t shard) {
  beast::tcp_stream stream(std::move(socket));
  boost::system::error_code ignored;
  // No-delay sends small responses at once instead of holding them back.
  stream.socket().set_option(tcp::no_delay(true), ignored);

  Session self;
  self.stream = &stream;
  // The session is inserted into its own shard's set; the erase in Leave and shutdown's scan of
  // that set also run on that shard's context.
  sessions_[shard].insert(&self);
  struct Leave {
    Server* server;
    Session* self;
    std::size_t shard;
    // Runs when the coroutine frame is destroyed, on any exit, so the session unregisters and
    // decrements live_.
    ~Leave() {
      server->sessions_[shard].erase(self);
      server->sessionEnded();
    }
  } leave{this, &self, shard};

  beast::flat_buffer buffer;
  std::string head;
  for (;;) {
    // Wait for the next request with the idle time-out.
    if (buffer.size() == 0) {
      // During a stop, a session with nothing buffered and nothing on the socket ends instead of
      // waiting.
      if (stopping_ && stream.socket().available(ignored) == 0) break;
      // While idle is true, shutdown may cancel this read.
      self.idle = true;
      stream.expires_after(options_.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                     as_tuple(use_awaitable));
      self.idle = false;
      if (ec) break;
      buffer.commit(n);
    }
    self.idle = false;

    // A new parser for each request; the limits apply to that request alone.
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser.body_limit(options_.body_limit);
    stream.expires_after(options_.read_timeout);

    std::optional<Context> failure;
    auto [hec, hn] =
        co_await beast::http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    // The header is read but the body is pending. 100 Continue is sent if the client asked for it,
    // then the body is read under the same read deadline.
    if (!hec && !parser.is_done()) {
      auto expect = parser.get()[beast::http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue),
                                                    as_tuple(use_awaitable));
        if (wec) break;
      }
      auto [bec, bn] =
          co_await beast::http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
      hec = bec;
    }
    if (hec) {
      // The client closed, timed out or was cancelled: the loop ends without writing an answer.
      if (hec == beast::http::error::end_of_stream || hec == beast::error::timeout ||
          hec == asio::error::operation_aborted || hec == asio::error::connection_reset ||
          hec == asio::error::eof) {
        break;
      }
      if (hec == beast::http::error::body_limit) {
        failure = protocolError(413, "Request body too large");
      } else if (hec == beast::http::error::header_limit) {
        failure = protocolError(431, "Request header fields too large");
      } else {
        failure = protocolError(400, "Malformed HTTP request");
      }
    }

    // After a failure req may be incomplete; only its version is read from it below.
    auto& req = parser.get();
    Context ctx;
    // CORS, the request id and the content type: room for them at once.
    ctx.headers.reserve(8);
    bool keepAlive = false;
    bool headOnly = false;
    if (failure) {
      ctx = std::move(*failure);
    } else {
      keepAlive = req.keep_alive();
      headOnly = req.method() == beast::http::verb::head;
      ctx.request.verb = req.method();
      ctx.request.method = req.method_string();
      ctx.request.target = req.target();
      ctx.request.headers = &req.base();
      ctx.request.body = req.body();
      std::string_view target = ctx.request.target;
      auto q = target.find('?');
      ctx.request.rawPath = target.substr(0, q);
      if (q != std::string_view::npos) ctx.request.query = target.substr(q + 1);
      auto decoded = percentDecodePath(ctx.request.rawPath);
      // A path that fails percent-decoding, is empty or lacks a leading '/' gets 400, and the
      // connection closes.
      if (!decoded || ctx.request.rawPath.empty() || ctx.request.rawPath.front() != '/') {
        ctx = protocolError(400, "Malformed request path");
        keepAlive = false;
      } else {
        ctx.request.path = std::move(*decoded);
        try {
          // The callback runs with the decoded path, and rawPath and the query still undecoded.
          co_await serve_(ctx);
        } catch (...) {
          // The recovery step normally catches this; a last guard so one
          // request can never take the connection's task down with it.
          ctx.status = 500;
          // The handler's body is discarded so that a partial answer is not sent under the 500
          // status.
          ctx.body.clear();
        }
      }
    }
    // During a stop every response says Connection: close and ends the loop.
    if (stopping_) keepAlive = false;

    std::string_view body = ctx.body;
    if (!bodyAllowed(ctx.status)) body = {};
    // The length is computed before HEAD drops the body, so a HEAD answer reports the length a GET
    // would send.
    buildHead(head, ctx, body.size(), keepAlive, req.version() == 10);
    if (headOnly) body = {};
    // Head and body go out in one gather write.
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    stream.expires_after(options_.write_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, out, as_tuple(use_awaitable));
    if (!wec && failure) {
      // The client may still be sending what we refused; closing with unread
      // data would reset the connection and could destroy our answer before
      // the client reads it. Drain for a moment first.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(std::chrono::seconds(1));
      std::size_t drained = 0;
      // Reads up to 1 MiB or for one second, whichever ends first, then closes.
      while (drained < 1024 * 1024) {
        buffer.clear();
        auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                         as_tuple(use_awaitable));
        if (rec) break;
        drained += rn;
      }
      break;
    }
    if (wec || !keepAlive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

void Server::shutdown(std::chrono::steady_clock::duration deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // Set first, so sessions that finish their current request close afterwards.
  stopping_ = true;
  // Queued connections are taken in on context 0, where the acceptor lives.
  asio::post(pool_.context(0), [this] { acceptQueued(); });
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    // Each shard is scanned on its own context. Only sessions that are idle with no bytes waiting
    // are cancelled; their read then fails and their loop ends.
    asio::post(pool_.context(i), [this, i] {
      boost::system::error_code ignored;
      for (Session* s : sessions_[i]) {
        if (s->idle && s->stream->socket().available(ignored) == 0) s->stream->socket().cancel(ignored);
      }
    });
  }
  std::unique_lock lk(mu_);
  // Blocks until every session and the accept loop have ended or the deadline passes, and returns
  // either way without closing what remains.
  idle_.wait_until(lk, until, [this] { return live_ == 0 && !accepting_; });
}

}  // namespace search::http
