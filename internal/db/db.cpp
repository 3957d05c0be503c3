/*
 * Creates the Elasticsearch and Redis clients and probes each once at start-up by running a
 * coroutine on the first context and blocking on its future. A client whose creation or probe
 * fails is logged or closed and returned as null. The pool's threads must already be running the
 * contexts, because get() waits for the coroutine to finish on one of them.
 */
#include "internal/db/db.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>

namespace search::db {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<RedisReply>> ping(std::shared_ptr<RedisClient> client,
                                         std::chrono::milliseconds deadline) {
  // Static, so the command stays valid while the coroutine is suspended.
  static constexpr std::array<std::string_view, 1> kPing{"PING"};
  co_return co_await client->command(kPing, deadline);
}

}  // namespace

std::shared_ptr<ElasticsearchClient> NewElasticsearch(
    const std::string& url, log::Logger& logger,
    const std::vector<asio::io_context*>& contexts) {
  auto created = ElasticsearchClient::create(url, contexts);
  if (!created) {
    logger.warning("Failed to create Elasticsearch client: " + created.error().message);
    return nullptr;
  }
  auto client = std::move(created).value();
  // Blocks the calling thread until info() completes on the first context.
  auto probe = asio::co_spawn(*contexts.front(), client->info(), asio::use_future).get();
  if (!probe) {
    logger.warning("Elasticsearch not available: " + probe.error().message);
    return nullptr;
  }
  // Any answer counts: a 401 or 503 still means the server is there.
  logger.info("Connected to Elasticsearch");
  return client;
}

std::shared_ptr<RedisClient> NewRedis(const std::string& host, const std::string& port,
                                      const std::string& password,
                                      const std::vector<asio::io_context*>& contexts) {
  RedisOptions options;
  options.host = host;
  options.port = port;
  options.password = password;
  // Redis database 8 is selected during the handshake.
  options.database = 8;
  // The handshake (connect, AUTH, SELECT) of a server that accepts but does
  // not answer is bounded by this; the start-up probe allows 3 seconds.
  options.connect_timeout = std::chrono::seconds(3);
  auto client = std::make_shared<RedisClient>(contexts, options);
  // The PING itself may take up to 3 seconds.
  auto reply = asio::co_spawn(*contexts.front(), ping(client, std::chrono::seconds(3)),
                              asio::use_future)
                   .get();
  // An error reply, such as a refused AUTH, fails the probe just like a transport error; the
  // client is closed before null is returned.
  if (!reply || reply->kind == RedisReply::Kind::Error) {
    client->close();
    return nullptr;
  }
  return client;
}

}  // namespace search::db
