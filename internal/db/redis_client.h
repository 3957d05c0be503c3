#pragma once

#include "internal/core/result.h"
#include "internal/db/redis_reply.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace search::db {

struct RedisOptions {
  std::string host;
  std::string port;
  std::string password;  // empty: no AUTH
  int database = 8;
  std::chrono::milliseconds connect_timeout{1000};
};

class RedisShard;

// An asynchronous Redis client. It keeps one pipelined connection per I/O
// context: a command runs on the connection of the context its caller runs on,
// so callers on different threads never contend. A connection is opened
// lazily on the first command and again on the first command after it broke;
// every new connection sends AUTH (when a password is set) and SELECT before
// anything else.
class RedisClient {
 public:
  RedisClient(const std::vector<boost::asio::io_context*>& contexts, RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command. The arguments are encoded before the first suspension,
  // so they need to outlive only the call expression. An error reply from the
  // server is a value (Kind::Error), not an Error; Error means no reply (no
  // connection, broken connection, deadline passed, client closed).
  // A command whose deadline passes closes its connection, because its late
  // reply would otherwise be handed to the next command in the pipeline.
  boost::asio::awaitable<Result<RedisReply>> command(
      std::span<const std::string_view> args,
      std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // Closes every connection and fails pending and later commands.
  // Thread-safe; returns once every connection is closed (a second, concurrent
  // call returns at once). Also safe once the contexts have stopped.
  void close();

 private:
  std::vector<boost::asio::io_context*> contexts_;
  std::vector<std::shared_ptr<RedisShard>> shards_;
  std::atomic<bool> closed_{false};
};

}  // namespace search::db
