#pragma once

#include "internal/db/elasticsearch_client.h"
#include "internal/db/redis_client.h"
#include "internal/log/logger.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

// Start-up connectors. Each probes its backend once and returns no client
// when the backend is unusable; the service then runs without it. Both block
// the calling thread (the entry point, never an I/O thread) until the probe
// ends, so the I/O pool must be running.
namespace search::db {

std::shared_ptr<ElasticsearchClient> NewElasticsearch(
    const std::string& url, log::Logger& logger,
    const std::vector<boost::asio::io_context*>& contexts);

std::shared_ptr<RedisClient> NewRedis(const std::string& host, const std::string& port,
                                      const std::string& password,
                                      const std::vector<boost::asio::io_context*>& contexts);

}  // namespace search::db
