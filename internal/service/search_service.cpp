#include "internal/service/search_service.h"

#include <array>
#include <chrono>

namespace search::service {

std::unique_ptr<SearchService> NewSearchService(std::shared_ptr<db::ElasticsearchClient> es,
                                                std::shared_ptr<db::RedisClient> redis,
                                                log::Logger& logger) {
  return std::make_unique<SearchService>(std::move(es), std::move(redis), logger);
}

boost::asio::awaitable<HealthReport> SearchService::HealthCheck() const {
  HealthReport report;
  if (!es) {
    report.elasticsearch = "not configured";
  } else {
    auto info = co_await es->info();
    report.elasticsearch = info ? "connected" : "disconnected";
  }
  if (!redis) {
    report.redis = "not configured";
  } else {
    static constexpr std::array<std::string_view, 1> kPing{"PING"};
    auto pong = co_await redis->command(kPing, std::chrono::seconds(2));
    bool ok = pong && pong->kind != db::RedisReply::Kind::Error;
    report.redis = ok ? "connected" : "disconnected";
  }
  co_return report;
}

std::string healthJson(const HealthReport& report) {
  // Every value is one of a few fixed words, so no escaping is needed.
  std::string out;
  out.reserve(120);
  out += "{\"elasticsearch\":\"";
  out += report.elasticsearch;
  out += "\",\"redis\":\"";
  out += report.redis;
  out += "\",\"service\":\"search-service\",\"status\":\"healthy\"}";
  return out;
}

}  // namespace search::service
