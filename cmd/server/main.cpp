// The search service's entry point: configuration, backend probes, wiring,
// serving, and the graceful stop on SIGINT/SIGTERM.
#include "internal/api/router.h"
#include "internal/config/config.h"
#include "internal/core/io_pool.h"
#include "internal/db/db.h"
#include "internal/handler/search_handler.h"
#include "internal/http/server.h"
#include "internal/log/logger.h"
#include "internal/service/search_service.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <thread>

using namespace search;

namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process without running destructors: connections still open after
// the shutdown deadline die with the process, not in a destructor that races
// them.
[[noreturn]] void exitNow(log::Sink& sink, int status) {
  sink.flush();
  std::cout.flush();
  std::_Exit(status);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  log::Sink sink(STDERR_FILENO);
  log::Logger logger(sink);

  auto loaded = config::Load();
  if (!loaded) {
    logger.plain("Configuration error: " + loaded.error().message);
    exitNow(sink, 2);
  }
  const config::Config cfg = std::move(loaded).value();

  // Worker threads never take the stop signals: until the entry point waits
  // for them they keep their default action, afterwards only it receives them.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  IoPool pool(std::max(1u, std::thread::hardware_concurrency()));
  pool.start();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

  auto es = db::NewElasticsearch(cfg.ElasticsearchURL, logger, pool.contexts());
  auto redis = db::NewRedis(cfg.RedisHost, cfg.RedisPort, cfg.RedisPassword, pool.contexts());
  if (redis) logger.info("Connected to Redis");

  auto searchService = service::NewSearchService(es, redis, logger);
  auto searchHandler = handler::NewSearchHandler(*searchService, logger);
  auto router = api::NewRouter(*searchHandler, cfg, logger, std::cout);
  http::Server srv(pool, [&router](http::Context& c) { return router->serve(c); });

  logger.plain("Search service starting on port " + cfg.Port);
  // The start-up lines are out before the first connection is accepted.
  logger.flush();
  if (auto listening = srv.listen(cfg.Port); !listening) {
    logger.plain("Server failed: " + listening.error().message);
    exitNow(sink, 1);
  }
  srv.start();

  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);

  srv.shutdown(kShutdownDeadline);
  logger.plain("Search service stopped");
  if (redis) redis->close();
  pool.stop();
  pool.join();
  exitNow(sink, 0);
}
