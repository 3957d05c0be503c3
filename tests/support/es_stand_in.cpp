#include "tests/support/es_stand_in.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace search::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

constexpr std::string_view kInfoBody = R"({
  "name" : "es-stand-in",
  "cluster_name" : "search-test",
  "cluster_uuid" : "hK3Lr8OKRcm0PYZc9vVPZA",
  "version" : {
    "number" : "8.11.0",
    "build_flavor" : "default",
    "build_type" : "docker",
    "build_hash" : "d9ec3fa628c7b0ba3d25692e277ba26814820b20",
    "build_date" : "2023-11-04T10:04:57.184859352Z",
    "build_snapshot" : false,
    "lucene_version" : "9.8.0",
    "minimum_wire_compatibility_version" : "7.17.0",
    "minimum_index_compatibility_version" : "7.0.0"
  },
  "tagline" : "You Know, for Search"
})";

// "/{index}/_search", with an optional query string.
bool isSearchPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view suffix = "/_search";
  if (path.size() <= suffix.size() + 1 || path.front() != '/' || !path.ends_with(suffix)) {
    return false;
  }
  std::string_view index = path.substr(1, path.size() - 1 - suffix.size());
  return index.find('/') == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

std::string searchReply(std::uint64_t total, std::string_view hits_json_array) {
  boost::system::error_code ec;
  json::value hits = json::parse(hits_json_array, ec);
  if (ec || !hits.is_array()) {
    throw std::invalid_argument("searchReply: hits must be a JSON array");
  }

  bool have_score = false;
  double max_score = 0;
  for (const auto& hit : hits.as_array()) {
    const auto* object = hit.if_object();
    const json::value* score = object ? object->if_contains("_score") : nullptr;
    if (score == nullptr || !score->is_number()) {
      continue;
    }
    double s = score->to_number<double>();
    if (!have_score || s > max_score) {
      max_score = s;
    }
    have_score = true;
  }
  std::string max_text = "null";
  if (have_score) {
    char buf[64];
    auto [end, err] = std::to_chars(buf, buf + sizeof buf, max_score);
    (void)err;
    max_text.assign(buf, end);
  }

  std::string body =
      R"({"took":1,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},)"
      R"("hits":{"total":{"value":)";
  body += std::to_string(total);
  body += R"(,"relation":"eq"},"max_score":)";
  body += max_text;
  body += R"(,"hits":)";
  body += hits_json_array;  // verbatim, so callers see their own number formatting
  body += "}}";
  return body;
}

std::string errorReply(unsigned status, std::string_view type, std::string_view reason) {
  json::object cause{{"type", type}, {"reason", reason}};
  json::object error{{"root_cause", json::array{cause}}, {"type", type}, {"reason", reason}};
  return json::serialize(json::object{{"error", std::move(error)}, {"status", status}});
}

// ---------------------------------------------------------------------------
// Recorded requests

bool EsStandIn::RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::string EsStandIn::RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) {
      return value;
    }
  }
  return {};
}

EsStandIn::Reply EsStandIn::defaultReply(const RecordedRequest& request) {
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path == "/" && (request.method == "GET" || request.method == "HEAD")) {
    return Reply{.status = 200, .body = std::string(kInfoBody)};
  }
  if (isSearchPath(request.target) && (request.method == "POST" || request.method == "GET")) {
    return Reply{.status = 200, .body = searchReply(0)};
  }
  return Reply{.status = 404,
               .body = errorReply(404, "resource_not_found_exception",
                                  "no handler found for uri [" + request.target + "] and method [" +
                                      request.method + "]")};
}

// ---------------------------------------------------------------------------
// Server

struct EsStandIn::Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::thread thread;
  // Guarded by EsStandIn::mutex_.
  bool idle = false;     // blocked waiting for the next request
  bool writing = false;  // sending an answer; idle right after unless closing
  bool close_after_write = false;
  bool closed = false;    // socket closed; its descriptor may be reused
  bool finished = false;  // the thread is about to end and can be joined
};

namespace {
asio::io_context& blockingIoContext() {
  // Blocking socket operations never touch the context's queue, so one shared
  // context serves all stand-ins and threads.
  static asio::io_context io;
  return io;
}
}  // namespace

EsStandIn::EsStandIn(std::uint16_t port) : port_(port) { start(); }

EsStandIn::~EsStandIn() { stop(); }

std::string EsStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void EsStandIn::start() {
  std::lock_guard lock(mutex_);
  if (running_) {
    return;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("EsStandIn: socket() failed");
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("EsStandIn: cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  listen_fd_ = fd;
  stopping_ = false;
  running_ = true;
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

void EsStandIn::stop() {
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      return;
    }
    stopping_ = true;
    // shutdown() wakes the threads blocked in accept() and read(); close()
    // alone would not.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : connections_) {
      if (!c->closed) {
        ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      }
    }
  }
  changed_.notify_all();
  accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    c->thread.join();
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard lock(mutex_);
  in_flight_ = 0;
  running_ = false;
}

void EsStandIn::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // shut down by stop()
    }
    reapFinishedConnections();
    auto connection = std::make_shared<Connection>(blockingIoContext());
    boost::system::error_code ec;
    connection->socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;  // the socket closes with `connection`
    }
    ++connections_accepted_;
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
}

void EsStandIn::reapFinishedConnections() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->finished) {
        finished.splice(finished.end(), connections_, it);
      }
      it = next;
    }
  }
  for (auto& c : finished) {
    c->thread.join();
  }
}

bool EsStandIn::sleepUnlessStopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void EsStandIn::waitUntilStopping() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_; });
}

void EsStandIn::serve(const std::shared_ptr<Connection>& connection) {
  auto& socket = connection->socket;
  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
      connection->idle = buffer.size() == 0;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    {
      std::lock_guard lock(mutex_);
      connection->idle = false;
    }
    if (ec) {
      break;
    }

    auto request = parser.release();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    recorded.body = std::move(request.body());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      handler = handler_;
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
    }
    changed_.notify_all();

    Reply reply;
    try {
      reply = handler ? handler(recorded) : defaultReply(recorded);
    } catch (const std::exception& e) {
      reply = Reply{.status = 500, .body = errorReply(500, "stand_in_handler_exception", e.what())};
    }

    bool keep_alive = false;
    if (sleepUnlessStopping(reply.delay)) {
      if (reply.action == Reply::Action::Hang) {
        waitUntilStopping();
      } else if (reply.action != Reply::Action::Drop) {
        http::response<http::string_body> response;
        response.version(request.version());
        response.result(reply.status);
        response.set("X-Elastic-Product", "Elasticsearch");
        response.set(http::field::content_type, "application/json");
        keep_alive = request.keep_alive() && reply.action != Reply::Action::CloseAfterRespond;
        response.keep_alive(keep_alive);
        for (const auto& [name, value] : reply.headers) {
          if (equalsIgnoreCase(name, "Content-Type") ||
              equalsIgnoreCase(name, "X-Elastic-Product")) {
            response.erase(name);
          }
        }
        for (const auto& [name, value] : reply.headers) {
          response.insert(name, value);
        }
        response.body() = std::move(reply.body);
        response.prepare_payload();
        if (request.method() == http::verb::head) {
          // The length of the body a GET would get, without the body.
          auto length = response.body().size();
          response.body().clear();
          response.content_length(length);
        }
        {
          std::lock_guard lock(mutex_);
          connection->writing = true;
        }
        http::write(socket, response, ec);
        if (ec) {
          keep_alive = false;
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      connection->writing = false;
      if (connection->close_after_write) {
        keep_alive = false;
      }
      // Idle from here on, without a gap closeIdleConnections() could miss.
      connection->idle = keep_alive && buffer.size() == 0;
    }
    if (!keep_alive) {
      break;
    }
  }

  {
    std::lock_guard lock(mutex_);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    connection->closed = true;
    connection->finished = true;
  }
  changed_.notify_all();
}

void EsStandIn::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void EsStandIn::resetHandler() { setHandler(nullptr); }

std::vector<EsStandIn::RecordedRequest> EsStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t EsStandIn::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void EsStandIn::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool EsStandIn::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t EsStandIn::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return connections_accepted_;
}

std::size_t EsStandIn::inFlight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t EsStandIn::maxInFlight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

void EsStandIn::closeIdleConnections() {
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> closing;
  for (auto& c : connections_) {
    if (c->closed) {
      continue;
    }
    if (c->idle) {
      ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      closing.push_back(c);
    } else if (c->writing) {
      // Its client may already hold the whole answer and count the
      // connection as idle.
      c->close_after_write = true;
      closing.push_back(c);
    }
  }
  changed_.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::all_of(closing.begin(), closing.end(), [](const auto& c) { return c->closed; });
  });
}

}  // namespace search::test
