#pragma once

#include "internal/core/io_pool.h"
#include "internal/core/result.h"
#include "internal/http/context.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace search::http {

struct ServerOptions {
  // A 100-document bulk with file contents can be several MiB.
  std::size_t body_limit = 16u * 1024 * 1024;
  std::size_t header_limit = 64u * 1024;
  // A keep-alive connection with no request for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Time allowed to receive a whole request once its first byte arrived, and
  // to send a whole answer.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

// An HTTP/1.1 server over the I/O pool: one acceptor, each connection served
// on one context by a coroutine of its own, with keep-alive.
class Server {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(Context&)>;

  Server(IoPool& pool, Serve serve, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on all interfaces at `port`. The error reads like
  // "listen tcp :5006: bind: Address already in use".
  Status listen(const std::string& port);
  // Starts accepting (the pool must be running).
  void start();
  // Stops accepting, closes idle connections and lets busy ones finish the
  // request they are serving; returns when no connection is left or the
  // deadline passed. Called from a thread outside the pool.
  void shutdown(std::chrono::steady_clock::duration deadline);

  struct Session;

 private:
  boost::asio::awaitable<void> acceptLoop();
  void acceptQueued();
  void startSession(boost::asio::ip::tcp::socket socket, std::size_t shard);
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, std::size_t shard);
  void sessionEnded();

  IoPool& pool_;
  Serve serve_;
  ServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepting_{false};
  std::atomic<int> live_{0};
  std::size_t nextShard_ = 0;  // used on context 0 only
  std::mutex mu_;
  std::condition_variable idle_;
  // Sessions of each context; touched only on that context's thread.
  std::vector<std::unordered_set<Session*>> sessions_;
};

}  // namespace search::http
