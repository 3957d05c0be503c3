/*
 * Provides a blocking HTTP/1.1 client over loopback TCP for tests, built on Boost.Beast. Each
 * HttpConnection owns its own io_context and stream. Every operation sets the stream's expiry to
 * the connection's time-out, starts one async step and runs the context until it completes, then
 * turns any error into std::runtime_error. send writes a request and then calls receive, which
 * reads on the same buffer, so keep-alive requests can follow on one connection.
 */
#include "tests/support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>
#include <stdexcept>

namespace search::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (beast::iequals(h.first, name)) return true;
  }
  return false;
}

struct HttpConnection::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout;

  // Runs the context until the pending operation finished or the time-out.
  void run() {
    // run() returns with the context stopped, and it would return at once next time without
    // restart().
    ioc.restart();
    ioc.run();
  }
};

HttpConnection::HttpConnection(std::uint16_t port, int timeoutMs) : impl_(new Impl) {
  impl_->timeout = std::chrono::milliseconds(timeoutMs);
  boost::system::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  impl_->stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              [&](boost::system::error_code e) { ec = e; });
  impl_->run();
  // A throwing constructor never runs the destructor, so impl_ is freed here by hand.
  if (ec) {
    delete impl_;
    throw std::runtime_error("connect: " + ec.message());
  }
}

HttpConnection::~HttpConnection() { delete impl_; }

void HttpConnection::sendRaw(std::string_view bytes) {
  boost::system::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  asio::async_write(impl_->stream, asio::buffer(bytes),
                    [&](boost::system::error_code e, std::size_t) { ec = e; });
  impl_->run();
  if (ec) throw std::runtime_error("write: " + ec.message());
}

HttpResponse HttpConnection::receive(bool toHead) {
  std::optional<beast::http::response_parser<beast::http::string_body>> parser;
  // Interim answers (100 Continue) are skipped.
  do {
    // A parser reads a single message, so each interim answer gets a fresh one. The shared buffer
    // keeps any bytes read past it for the next read.
    parser.emplace();
    // With toHead the parser expects no body even when Content-Length is present, as for an answer
    // to HEAD.
    parser->skip(toHead);
    parser->body_limit(256u * 1024 * 1024);
    boost::system::error_code ec;
    impl_->stream.expires_after(impl_->timeout);
    beast::http::async_read(impl_->stream, impl_->buffer, *parser,
                            [&](boost::system::error_code e, std::size_t) { ec = e; });
    impl_->run();
    if (ec) throw std::runtime_error("read: " + ec.message());
  } while (parser->get().result_int() / 100 == 1);
  auto& res = parser->get();
  HttpResponse out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = res.body();
  out.keepAlive = res.keep_alive();
  return out;
}

HttpResponse HttpConnection::send(const HttpRequest& request) {
  beast::http::request<beast::http::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(beast::http::field::host, "127.0.0.1");
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  // prepare_payload sets Content-Length, so a POST or PUT with an empty body still sends
  // Content-Length: 0.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.body() = request.body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  beast::http::async_write(impl_->stream, req,
                           [&](boost::system::error_code e, std::size_t) { ec = e; });
  impl_->run();
  if (ec) throw std::runtime_error("write: " + ec.message());
  return receive();
}

bool HttpConnection::closedByPeer(int timeoutMs) {
  char byte;
  boost::system::error_code ec;
  // The time-out here is the caller's own, not the connection's.
  impl_->stream.expires_after(std::chrono::milliseconds(timeoutMs));
  impl_->stream.async_read_some(asio::buffer(&byte, 1),
                                [&](boost::system::error_code e, std::size_t) { ec = e; });
  impl_->run();
  // A time-out or an arriving byte both count as still open. Such a byte is consumed and lost to
  // later reads.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

HttpResponse httpRequest(std::uint16_t port, const HttpRequest& request) {
  // Each call opens a new connection, which closes when c goes out of scope after the answer is
  // read.
  HttpConnection c(port);
  return c.send(request);
}

HttpResponse httpGet(std::uint16_t port, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.target = target;
  r.headers = std::move(headers);
  return httpRequest(port, r);
}

}  // namespace search::test
