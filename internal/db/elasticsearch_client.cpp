/*
 * Implements the Elasticsearch HTTP/1.1 client. The URL is parsed once into an immutable Target
 * that every shard shares, and each I/O context gets an EsShard holding its own deque of idle
 * keep-alive connections. A request goes from ElasticsearchClient::request to the shard of the
 * caller's context; a caller outside the pool has its request spawned on the first context
 * instead. The shard builds the request head from the Target, takes an idle connection or connects
 * a new one, then writes the request and reads the whole answer under one deadline. A complete
 * keep-alive answer returns the connection to the pool, and a stale pooled connection that failed
 * before any answer byte is replaced once when the request is idempotent.
 */
#include "internal/db/elasticsearch_client.h"

#include "internal/core/io_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <deque>

namespace search::db {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

// Each awaited operation yields its error code in a tuple instead of throwing, so every failure
// path below is checked explicitly.
constexpr auto kAsTuple = asio::as_tuple(use_awaitable);
// Reserved in the read buffer so that Beast can take up to this much per read call.
constexpr std::size_t kReadChunk = 64 * 1024;

// Everything about the server that does not change per request, worked out
// once from the URL.
struct ElasticsearchClient::Target {
  std::string resolve_host;  // for the resolver: decoded, no IPv6 brackets
  std::string port;
  // Default 80, overwritten only when the URL names a port; used only for literal-address
  // connects, while `port` feeds the resolver.
  unsigned short port_number = 80;
  // When set, connect skips the resolver entirely.
  std::optional<asio::ip::address> literal;  // set when the host is an IP address
  std::string address;                       // "host:port"
  std::string path_prefix;                   // "" or e.g. "/es"
  // "Host", "Authorization", "User-Agent" and "Accept" lines, each ending in CRLF.
  std::string fixed_headers;
};

namespace {

// ---------------------------------------------------------------------------
// URL

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters per three input bytes, rounded up: 5 bytes give (7 / 3) * 4 = 8
  // characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes is packed into 24 bits and split into four 6-bit alphabet
  // indexes.
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (unsigned(static_cast<unsigned char>(in[i])) << 16) |
                 (unsigned(static_cast<unsigned char>(in[i + 1])) << 8) |
                 unsigned(static_cast<unsigned char>(in[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte gives two characters plus "==", and a tail of two bytes gives three
  // characters plus "=".
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = unsigned(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) {
      v |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The URL is echoed in errors only when it cannot hold a password.
std::string describeUrl(std::string_view url) {
  // Any '@', even one in the path, hides the whole URL.
  if (url.find('@') != std::string_view::npos) {
    return "Elasticsearch URL (credentials hidden)";
  }
  return "Elasticsearch URL \"" + std::string(url) + "\"";
}

bool hasControlOrSpace(std::string_view s) {
  for (char c : s) {
    // Bytes up to 0x20 cover control characters and space, and 0x7f is DEL; bytes 0x80 and above
    // pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

Result<std::shared_ptr<const ElasticsearchClient::Target>> parseTarget(std::string_view original) {
  std::string_view url = original;
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  if (url.empty()) {
    return Error{"empty Elasticsearch URL"};
  }

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Error{"invalid " + describeUrl(original) +
                 " (expected http://[user:password@]host[:port][/path])"};
  }
  const boost::urls::url_view& u = *parsed;

  // Any scheme other than plain http is rejected, https included.
  if (u.scheme_id() != boost::urls::scheme::http) {
    return Error{"unsupported scheme \"" + std::string(u.scheme()) +
                 "\" in Elasticsearch URL (only http is supported)"};
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return Error{describeUrl(original) + " has no host"};
  }
  if (u.has_query() || u.has_fragment()) {
    return Error{describeUrl(original) + " must not have a query or fragment"};
  }

  auto target = std::make_shared<ElasticsearchClient::Target>();
  target->resolve_host = u.host_address();
  // The decoded host could contain CR, LF or space from percent-escapes, which would corrupt the
  // request headers.
  if (hasControlOrSpace(target->resolve_host)) {
    return Error{describeUrl(original) + " has an invalid host"};
  }

  target->port = "80";
  if (u.has_port() && !u.port().empty()) {
    std::string_view port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars rejects signs and trailing text: "9200x" fails the end check, and "0" or "70000"
    // fail the range check.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Error{"invalid port \"" + std::string(port) + "\" in Elasticsearch URL"};
    }
    // Re-printing normalises the port, so "09200" is stored as "9200".
    target->port = std::to_string(value);
    target->port_number = static_cast<unsigned short>(value);
  }

  boost::system::error_code ec;
  // Succeeds only for IPv4 or IPv6 literals; for a host name, literal stays empty and connect
  // resolves the name.
  auto ip = asio::ip::make_address(target->resolve_host, ec);
  if (!ec) {
    target->literal = ip;
  }

  // The encoded host keeps IPv6 brackets and cannot contain CR or LF.
  std::string host(u.encoded_host());
  // For example "[::1]:9200", which keeps the brackets so the port stays unambiguous.
  target->address = host + ":" + target->port;
  target->path_prefix = std::string(u.encoded_path());

  std::string& h = target->fixed_headers;
  h += "Host: ";
  h += (u.has_port() && !u.port().empty()) ? target->address : host;
  h += "\r\n";
  if (u.has_userinfo()) {
    std::string user = u.user();
    std::string password = u.password();
    // A bare "@" with an empty user and an empty password adds no Authorization line.
    if (!user.empty() || !password.empty()) {
      // For user "a" and password "b", the text "a:b" is base64-encoded.
      h += "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    }
  }
  h += "User-Agent: search-service\r\nAccept: application/json\r\n";
  return std::shared_ptr<const ElasticsearchClient::Target>(std::move(target));
}

// ---------------------------------------------------------------------------
// Error texts

std::string describe(const beast::error_code& ec) {
  namespace err = asio::error;
  // Common codes map to short fixed texts, and anything else falls back to the system message.
  if (ec == err::eof || ec == http::error::end_of_stream) {
    return "EOF";
  }
  if (ec == http::error::partial_message) {
    return "unexpected EOF";
  }
  if (ec == err::connection_refused) {
    return "connection refused";
  }
  if (ec == err::connection_reset) {
    return "connection reset by peer";
  }
  if (ec == err::broken_pipe) {
    return "broken pipe";
  }
  if (ec == err::connection_aborted) {
    return "software caused connection abort";
  }
  if (ec == err::timed_out || ec == beast::error::timeout) {
    return "i/o timeout";
  }
  if (ec == err::host_not_found || ec == err::host_not_found_try_again) {
    return "no such host";
  }
  if (ec == err::network_unreachable) {
    return "network is unreachable";
  }
  if (ec == err::host_unreachable) {
    return "no route to host";
  }
  std::string text = ec.message();
  // The first letter is lowered so the text can continue a sentence after ": ".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = char(text[0] - 'A' + 'a');
  }
  return text;
}

bool mayCarryBody(http::verb method) {
  return method == http::verb::post || method == http::verb::put || method == http::verb::patch;
}

std::string buildHead(const ElasticsearchClient::Target& target, http::verb method,
                      std::string_view path, std::size_t body_size,
                      std::string_view content_type) {
  std::string_view verb = http::to_string(method);
  std::string head;
  // The extra 96 bytes leave room for the Content-Type and Content-Length lines.
  head.reserve(verb.size() + target.path_prefix.size() + path.size() + target.fixed_headers.size() +
               96);
  head += verb;
  head += ' ';
  // For example, the prefix "/es" and the path "/_search" give "GET /es/_search HTTP/1.1".
  head += target.path_prefix;
  head += path;
  head += " HTTP/1.1\r\n";
  head += target.fixed_headers;
  // A GET or DELETE with an empty body sends neither Content-Type nor Content-Length.
  if (body_size > 0) {
    head += "Content-Type: ";
    head += content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  } else if (mayCarryBody(method)) {
    // Some proxies answer 411 to a POST without a length.
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return head;
}

// True when nothing is waiting to be read on an idle keep-alive connection.
// Data or end-of-file there means the server gave up on it (closed it, or sent
// an unsolicited error), so it must not carry the next request.
bool idleConnectionLooksUsable(beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  if (!socket.is_open()) {
    return false;
  }
  char byte;
  // Peeking without waiting consumes nothing. n == 0 means end-of-file and n > 0 means unsolicited
  // data; only EAGAIN or EWOULDBLOCK (still open, nothing to read) counts as usable, and any other
  // error rejects the connection.
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// ---------------------------------------------------------------------------
// One I/O context's pool of connections. Only coroutines running on that
// context touch it, so it needs no locks.

class EsShard : public std::enable_shared_from_this<EsShard> {
 public:
  EsShard(asio::io_context& ctx, std::shared_ptr<const ElasticsearchClient::Target> target,
          const EsClientOptions& options)
      : ctx_(ctx), target_(std::move(target)), options_(options) {}

  awaitable<Result<EsResponse>> request(http::verb method, std::string path, std::string body,
                                        EsRequestOptions request_options);

 private:
  struct Connection {
    explicit Connection(asio::io_context& ctx) : stream(ctx) {}
    beast::tcp_stream stream;
    // Set by giveBack and compared against idle_timeout in takeIdle.
    Clock::time_point idle_since;
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  // The outcome of writing one request and reading its answer.
  struct Exchange {
    std::optional<EsResponse> response;
    // True only for a complete keep-alive answer with nothing read past it.
    bool reusable = false;
    // Failure details, when `response` is empty.
    std::string error;
    bool answer_started = false;  // at least one byte of the answer arrived
    // A timed-out request may have reached the server, so it is never retried.
    bool timed_out = false;
  };

  ConnectionPtr takeIdle();
  void giveBack(ConnectionPtr connection);
  awaitable<Result<ConnectionPtr>> connect();
  awaitable<Result<tcp::resolver::results_type>> resolve(Clock::time_point deadline);
  awaitable<Exchange> exchange(Connection& connection, const std::string& head,
                               const std::string& body, std::chrono::milliseconds timeout,
                               bool head_request);

  asio::io_context& ctx_;
  std::shared_ptr<const ElasticsearchClient::Target> target_;
  EsClientOptions options_;
  std::deque<ConnectionPtr> idle_;  // oldest at the front
};

EsShard::ConnectionPtr EsShard::takeIdle() {
  // A zero idle_timeout disables age-based expiry.
  if (options_.idle_timeout.count() > 0) {
    auto oldest_allowed = Clock::now() - options_.idle_timeout;
    // Connections are pushed at the back in time order, so every expired one sits at the front;
    // with 30 s, one idle 31 s is dropped, and its destruction closes the socket.
    while (!idle_.empty() && idle_.front()->idle_since < oldest_allowed) {
      idle_.pop_front();
    }
  }
  // The most recently used connection is the least likely to have been
  // closed by the server.
  while (!idle_.empty()) {
    // Connections that fail the peek are destroyed here, which closes them.
    ConnectionPtr c = std::move(idle_.back());
    idle_.pop_back();
    if (idleConnectionLooksUsable(c->stream)) {
      return c;
    }
  }
  return nullptr;
}

void EsShard::giveBack(ConnectionPtr connection) {
  if (idle_.size() >= options_.max_idle_per_context) {
    return;  // closed on destruction
  }
  // Clears any leftover request deadline so the timer cannot fire on a socket that is sitting
  // idle.
  connection->stream.expires_never();
  connection->idle_since = Clock::now();
  idle_.push_back(std::move(connection));
}

awaitable<Result<tcp::resolver::results_type>> EsShard::resolve(Clock::time_point deadline) {
  // A resolver cannot stop a lookup already running on its helper thread, so
  // the lookup completes into shared state while this coroutine waits on a
  // timer that the lookup cuts short.
  struct Lookup {
    // Held by shared_ptr so that the resolver and timer outlive this coroutine when it returns on
    // timeout while the lookup's handler is still pending.
    explicit Lookup(asio::io_context& ctx) : resolver(ctx), timer(ctx) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(ctx_);
  // The connect deadline, so resolution and connection share one time budget.
  lookup->timer.expires_at(deadline);
  lookup->resolver.async_resolve(
      target_->resolve_host, target_->port, tcp::resolver::numeric_service,
      [lookup](const beast::error_code& ec, tcp::resolver::results_type results) {
        lookup->done = true;
        lookup->ec = ec;
        lookup->results = std::move(results);
        // Cuts the wait short; `done` tells a finished lookup apart from an expired timer, whose
        // wait result is ignored.
        lookup->timer.cancel();
      });
  co_await lookup->timer.async_wait(kAsTuple);
  if (!lookup->done) {
    // Asks the lookup to end; its handler still owns the Lookup, so nothing it touches is freed
    // early.
    lookup->resolver.cancel();
    co_return Error{"dial tcp " + target_->address + ": i/o timeout"};
  }
  if (lookup->ec) {
    co_return Error{"dial tcp: lookup " + target_->resolve_host + ": " + describe(lookup->ec)};
  }
  co_return std::move(lookup->results);
}

awaitable<Result<EsShard::ConnectionPtr>> EsShard::connect() {
  // With the default 3000 ms, whatever resolution uses is taken from the time left to connect.
  const auto deadline = Clock::now() + options_.connect_timeout;
  auto connection = std::make_unique<Connection>(ctx_);
  beast::error_code ec;
  if (target_->literal) {
    tcp::endpoint endpoint(*target_->literal, target_->port_number);
    connection->stream.expires_at(deadline);
    // The stream's deadline makes a slow connect fail with beast::error::timeout.
    std::tie(ec) = co_await connection->stream.async_connect(endpoint, kAsTuple);
  } else {
    auto endpoints = co_await resolve(deadline);
    if (!endpoints) {
      co_return endpoints.error();
    }
    connection->stream.expires_at(deadline);
    tcp::endpoint connected;
    // Connecting to the range tries each resolved endpoint in turn until one succeeds.
    std::tie(ec, connected) =
        co_await connection->stream.async_connect(endpoints.value(), kAsTuple);
  }
  if (ec == beast::error::timeout) {
    co_return Error{"dial tcp " + target_->address + ": i/o timeout"};
  }
  if (ec) {
    co_return Error{"dial tcp " + target_->address + ": connect: " + describe(ec)};
  }

  // Clears the connect deadline; exchange sets its own deadline.
  connection->stream.expires_never();
  beast::error_code ignored;
  // Keeps small requests from waiting for Nagle; a failure only costs latency, so it is ignored.
  connection->stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::move(connection);
}

awaitable<EsShard::Exchange> EsShard::exchange(Connection& connection, const std::string& head,
                                               const std::string& body,
                                               std::chrono::milliseconds timeout,
                                               bool head_request) {
  Exchange out;
  auto& stream = connection.stream;
  // One deadline for writing the request and reading the whole answer.
  if (timeout.count() > 0) {
    // A zero timeout means no limit, as EsRequestOptions documents.
    stream.expires_after(timeout);
  } else {
    stream.expires_never();
  }
  // Checks run in order: timeout, body limit, other parser errors as malformed, bare EOF forms,
  // then everything else prefixed with its operation, e.g. "read: connection reset by peer".
  auto failed = [&](const beast::error_code& ec, std::string_view operation) {
    if (ec == beast::error::timeout) {
      out.timed_out = true;
      out.error = "response timeout after " + std::to_string(timeout.count()) + "ms";
    } else if (ec == http::error::body_limit) {
      out.error =
          "response body larger than " + std::to_string(options_.max_response_bytes) + " bytes";
    } else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      out.error = "malformed HTTP response: " + ec.message();
    } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
               ec == http::error::partial_message) {
      out.error = describe(ec);
    } else {
      out.error = std::string(operation) + ": " + describe(ec);
    }
  };

  // A gather write sends the head and the body in one call without joining them.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [write_ec, written] = co_await asio::async_write(stream, buffers, kAsTuple);
  (void)written;
  if (write_ec) {
    failed(write_ec, "write");
    co_return out;
  }

  // Beast reads at most the buffer's free capacity at a time (512 bytes when
  // it has none); a page of hits is tens of KiB.
  beast::flat_buffer buffer;
  buffer.reserve(kReadChunk);
  http::response_parser<http::string_body> parser;
  // A body over max_response_bytes ends the read with body_limit.
  parser.body_limit(options_.max_response_bytes);
  parser.header_limit(64 * 1024);
  if (head_request) {
    // A HEAD answer may announce a Content-Length with no body following; without skip the parser
    // would wait for those bytes.
    parser.skip(true);
  }
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  (void)read;
  if (read_ec) {
    // Bytes already parsed or buffered mean the server saw the request, which blocks a retry.
    out.answer_started = parser.got_some() || buffer.size() > 0;
    failed(read_ec, "read");
    co_return out;
  }

  // Reuse needs a complete keep-alive answer and nothing unread behind it.
  out.reusable = parser.get().version() == 11 && parser.get().keep_alive() && !parser.need_eof() &&
                 buffer.size() == 0;
  auto message = parser.release();
  // Any status, 4xx and 5xx included, is returned as a response rather than an error.
  out.response = EsResponse{message.result_int(), std::move(message.body())};
  co_return out;
}

awaitable<Result<EsResponse>> EsShard::request(http::verb method, std::string path,
                                               std::string body, EsRequestOptions request_options) {
  // Keeps the shard alive across every suspension of this coroutine.
  auto self = shared_from_this();
  if (path.empty() || path.front() != '/' || hasControlOrSpace(path)) {
    co_return Error{
        "invalid Elasticsearch request path: it must start with \"/\" and be "
        "percent-encoded"};
  }
  if (method == http::verb::unknown) {
    co_return Error{"invalid HTTP method"};
  }

  const std::string head =
      buildHead(*target_, method, path, body.size(), request_options.content_type);
  // A per-request value overrides the client default, and zero means no limit.
  const auto timeout = request_options.response_timeout.value_or(options_.response_timeout);

  ConnectionPtr connection = takeIdle();
  // Only a failure on a connection taken from the pool qualifies for the retry.
  bool reused = connection != nullptr;
  for (;;) {
    if (!connection) {
      auto fresh = co_await connect();
      if (!fresh) {
        co_return fresh.error();
      }
      connection = std::move(fresh).value();
      reused = false;
    }
    Exchange result =
        co_await exchange(*connection, head, body, timeout, method == http::verb::head);
    if (result.response) {
      if (result.reusable) {
        // A connection that cannot be reused is destroyed when this scope ends, which closes it.
        giveBack(std::move(connection));
      }
      co_return std::move(*result.response);
    }
    // The failed connection is dropped before any retry or error return.
    connection.reset();
    // A pooled connection that failed before any answer was most likely
    // closed by the server while idle; the request never reached it.
    if (reused && !result.answer_started && !result.timed_out && request_options.idempotent) {
      reused = false;
      continue;
    }
    co_return Error{std::move(result.error)};
  }
}

// co_spawn needs a default-constructible result, hence the optional.
awaitable<std::optional<Result<EsResponse>>> requestOnShard(std::shared_ptr<EsShard> shard,
                                                            http::verb method, std::string path,
                                                            std::string body,
                                                            EsRequestOptions options) {
  // The shard and every argument are held by value in this frame, so the spawned coroutine does
  // not depend on the caller's frame.
  co_return co_await shard->request(method, std::move(path), std::move(body), options);
}

// ---------------------------------------------------------------------------
// Client

Result<std::shared_ptr<ElasticsearchClient>> ElasticsearchClient::create(
    std::string_view url, const std::vector<asio::io_context*>& contexts, EsClientOptions options) {
  // Every context must be non-null because the constructor dereferences each one.
  if (contexts.empty()) {
    return Error{"Elasticsearch client needs at least one I/O context"};
  }
  for (auto* ctx : contexts) {
    if (ctx == nullptr) {
      return Error{"Elasticsearch client given a null I/O context"};
    }
  }
  auto target = parseTarget(url);
  if (!target) {
    return target.error();
  }
  // The constructor is private, so plain new is used here rather than make_shared.
  return std::shared_ptr<ElasticsearchClient>(
      new ElasticsearchClient(std::move(target).value(), contexts, options));
}

ElasticsearchClient::ElasticsearchClient(std::shared_ptr<const Target> target,
                                         const std::vector<asio::io_context*>& contexts,
                                         EsClientOptions options)
    : target_(std::move(target)), contexts_(contexts) {
  shards_.reserve(contexts_.size());
  for (auto* ctx : contexts_) {
    // Every shard shares the same const Target, and each keeps its own copy of the options.
    shards_.push_back(std::make_shared<EsShard>(*ctx, target_, options));
  }
}

ElasticsearchClient::~ElasticsearchClient() = default;

const std::string& ElasticsearchClient::address() const { return target_->address; }

awaitable<Result<EsResponse>> ElasticsearchClient::request(http::verb method, std::string path,
                                                           std::string body,
                                                           EsRequestOptions options) {
  std::size_t shard = shardOf(co_await asio::this_coro::executor, contexts_);
  // An index within shards_ picks the caller's own shard; any other value takes the
  // borrowed-context path below.
  if (shard < shards_.size()) {
    co_return co_await shards_[shard]->request(method, std::move(path), std::move(body), options);
  }
  // The caller runs outside the pool (start-up code, a test's own context):
  // borrow the first context and come back to the caller's executor.
  auto result = co_await asio::co_spawn(
      *contexts_.front(),
      requestOnShard(shards_.front(), method, std::move(path), std::move(body), options),
      use_awaitable);
  // An empty optional means the spawned coroutine produced no result.
  if (!result) {
    co_return Error{"Elasticsearch request did not complete"};
  }
  co_return std::move(*result);
}

awaitable<Result<EsResponse>> ElasticsearchClient::info() { return request(http::verb::get, "/"); }

}  // namespace search::db
