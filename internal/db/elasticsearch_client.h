#pragma once

#include "internal/core/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace search::db {

struct EsResponse {
  unsigned status = 0;
  std::string body;
};

struct EsRequestOptions {
  // A request that must not run twice (POST /{index}/_doc without an id) is
  // not retried when a pooled connection turns out to be stale.
  bool idempotent = true;
  // nullopt: the client's default response time-out; zero: wait without limit
  // (a reindex answers only when the copy is finished).
  std::optional<std::chrono::milliseconds> response_timeout;
  // Of a non-empty body; _bulk takes newline-delimited JSON.
  std::string_view content_type = "application/json";
};

struct EsClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds response_timeout{30000};
  std::chrono::seconds idle_timeout{30};     // pooled connections idle longer are dropped
  // A global search fans out four requests per client request.
  std::size_t max_idle_per_context = 256;
  std::size_t max_response_bytes = 256u * 1024 * 1024;
};

class EsShard;

// An asynchronous HTTP/1.1 client for one Elasticsearch server. It keeps a
// pool of keep-alive connections per I/O context; a request runs on the pool
// of the context its caller runs on. A pooled connection that fails before any
// byte of the answer arrived (the server closed it while idle) is replaced by
// a fresh one and the request is sent again, once, when it is idempotent.
class ElasticsearchClient {
 public:
  // Parses the URL: http only; the path, without trailing "/", prefixes every
  // request path; user-info becomes HTTP basic credentials. The error text
  // never contains the password.
  static Result<std::shared_ptr<ElasticsearchClient>> create(
      std::string_view url, const std::vector<boost::asio::io_context*>& contexts,
      EsClientOptions options = {});

  ~ElasticsearchClient();
  ElasticsearchClient(const ElasticsearchClient&) = delete;
  ElasticsearchClient& operator=(const ElasticsearchClient&) = delete;

  // `path` starts with "/" and is already percent-encoded where needed. A
  // non-empty body is sent with Content-Type "application/json". Error means
  // that no HTTP answer was obtained; any status is a response.
  boost::asio::awaitable<Result<EsResponse>> request(boost::beast::http::verb method,
                                                     std::string path, std::string body = {},
                                                     EsRequestOptions options = {});

  // GET on the server's root path.
  boost::asio::awaitable<Result<EsResponse>> info();

  // "host:port", for diagnostics; never holds credentials.
  const std::string& address() const;

  struct Target;  // parsed URL, defined in the implementation

 private:
  ElasticsearchClient(std::shared_ptr<const Target> target,
                      const std::vector<boost::asio::io_context*>& contexts,
                      EsClientOptions options);
  std::shared_ptr<const Target> target_;
  std::vector<boost::asio::io_context*> contexts_;
  std::vector<std::shared_ptr<EsShard>> shards_;
};

}  // namespace search::db
