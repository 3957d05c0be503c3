#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace search::http {

class Context;

// One step of a request chain. A step either answers and stops the chain
// (`abort`), or lets the rest run, by calling `next()` itself when it wants to
// act after the rest has finished, or by simply returning.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;
using Chain = std::vector<Handler>;

struct Request {
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  std::string_view method;  // as received
  std::string_view target;  // as received
  std::string_view rawPath;
  std::string path;         // percent-decoded
  std::string_view query;   // without "?"
  const boost::beast::http::fields* headers = nullptr;
  std::string_view body;

  // First value of a header; the name matches without regard to case.
  std::string_view header(std::string_view name) const;
};

// The per-request state that steps and endpoints share: the request, the
// answer being built, path parameters and request-scoped values.
class Context {
 public:
  Request request;

  // The answer.
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string_view name, std::string_view value);  // replaces
  std::string_view responseHeader(std::string_view name) const;

  // Sets the status and the JSON body; Content-Type
  // "application/json; charset=utf-8" unless a step set one already.
  void json(unsigned code, std::string jsonText);
  // Sets the status with no body and stops the chain.
  void abortWithStatus(unsigned code);
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  bool answered() const { return answered_; }

  // Runs the rest of the chain.
  boost::asio::awaitable<void> next();
  // Starts `chain` from its first step.
  boost::asio::awaitable<void> run(const Chain& chain);

  std::string_view param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> params;

  void set(std::string_view key, boost::json::value v);
  const boost::json::value* get(std::string_view key) const;

 private:
  const Chain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  bool answered_ = false;
  std::vector<std::pair<std::string, boost::json::value>> values_;
};

}  // namespace search::http
