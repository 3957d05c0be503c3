#pragma once

#include "internal/db/elasticsearch_client.h"
#include "internal/db/redis_client.h"
#include "internal/log/logger.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace search::service {

struct HealthReport {
  std::string elasticsearch;  // "connected", "disconnected" or "not configured"
  std::string redis;
};

// {"elasticsearch":...,"redis":...,"service":"search-service","status":"healthy"}
std::string healthJson(const HealthReport& report);

// The search service. Either backend client may be missing: a client whose
// start-up probe failed is never created, and every operation checks.
class SearchService {
 public:
  SearchService(std::shared_ptr<db::ElasticsearchClient> es,
                std::shared_ptr<db::RedisClient> redis, log::Logger& logger)
      : es(std::move(es)), redis(std::move(redis)), logger(logger) {}

  // Probes Elasticsearch, then Redis (2-second deadline). Never fails.
  boost::asio::awaitable<HealthReport> HealthCheck() const;

  std::shared_ptr<db::ElasticsearchClient> es;
  std::shared_ptr<db::RedisClient> redis;
  log::Logger& logger;
};

std::unique_ptr<SearchService> NewSearchService(std::shared_ptr<db::ElasticsearchClient> es,
                                                std::shared_ptr<db::RedisClient> redis,
                                                log::Logger& logger);

}  // namespace search::service
