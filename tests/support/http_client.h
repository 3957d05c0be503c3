#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace search::test {

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = true;

  // First value; the name matches without regard to case. Empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A blocking HTTP/1.1 client over one keep-alive connection to 127.0.0.1,
// for tests only. Every call is bounded by `timeoutMs`; a failure throws.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, int timeoutMs = 15000);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  HttpResponse send(const HttpRequest& request);
  // Writes raw bytes (for malformed requests).
  void sendRaw(std::string_view bytes);
  // Reads one answer; `toHead`: the answer to a HEAD request (no body).
  HttpResponse receive(bool toHead = false);
  // True when the server closed the connection (reads EOF within timeoutMs).
  bool closedByPeer(int timeoutMs);

  struct Impl;

 private:
  Impl* impl_;
};

// One request on a fresh connection.
HttpResponse httpRequest(std::uint16_t port, const HttpRequest& request);
HttpResponse httpGet(std::uint16_t port, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace search::test
