#pragma once

#include "internal/db/elasticsearch_client.h"
#include "internal/db/redis_client.h"
#include "internal/log/logger.h"
#include "internal/models/search.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace search::service {

struct HealthReport {
  std::string elasticsearch;  // "connected", "disconnected" or "not configured"
  std::string redis;
};

// {"elasticsearch":...,"redis":...,"service":"search-service","status":"healthy"}
std::string healthJson(const HealthReport& report);

// A decoded search reply and the HTTP status it came with.
struct SearchReply {
  unsigned status = 200;
  boost::json::object body;
};

struct Collection;

// The search service. Either backend client may be missing: a client whose
// start-up probe failed is never created, and every operation checks.
class SearchService {
 public:
  SearchService(std::shared_ptr<db::ElasticsearchClient> es,
                std::shared_ptr<db::RedisClient> redis, log::Logger& logger)
      : es(std::move(es)), redis(std::move(redis)), logger(logger) {}

  // Probes Elasticsearch, then Redis (2-second deadline). Never fails.
  boost::asio::awaitable<HealthReport> HealthCheck() const;

  // One page of one collection, through the result cache. `params` is
  // normalised in place (Validate). Never fails: a failed search is an
  // empty page.
  boost::asio::awaitable<models::SearchResponse> SearchMessages(models::SearchParams& params) const;
  boost::asio::awaitable<models::SearchResponse> SearchFiles(models::SearchParams& params) const;
  boost::asio::awaitable<models::SearchResponse> SearchUsers(models::SearchParams& params) const;
  boost::asio::awaitable<models::SearchResponse> SearchChannels(models::SearchParams& params) const;
  // The answer text of one collection search, for the endpoints: a cached
  // page that is exactly what the writer produces goes out as stored,
  // without decoding and re-encoding it; everything else is built.
  boost::asio::awaitable<std::string> SearchAnswer(const Collection& collection,
                                                   models::SearchParams& params) const;
  // The four collections at once, each with a quarter of the page size
  // (at least 5 for small pages), run concurrently.
  boost::asio::awaitable<models::GlobalSearchResponse> GlobalSearch(models::SearchParams& params) const;
  // The answer text of a global search, built from the four collections'
  // answer texts (cached pages go out as stored).
  boost::asio::awaitable<std::string> GlobalSearchAnswer(models::SearchParams& params) const;
  // Type-ahead suggestions over every "velmora_*" index; at most 40, distinct.
  boost::asio::awaitable<models::SuggestionResponse> Suggest(std::string query,
                                                             std::string workspaceID) const;

  // The write side. Each fails when Elasticsearch is not configured, gives no
  // answer, or answers with an error status (a delete of a missing document
  // is a success); each successful write drops the written collection's
  // cached pages. Index names and ids travel as single path segments.
  boost::asio::awaitable<Status> IndexDocument(std::string index, std::string id,
                                               boost::json::object document) const;
  // One _bulk request for the whole batch; every entry keeps its own outcome.
  boost::asio::awaitable<models::BulkIndexResponse> BulkIndex(
      std::vector<models::IndexRequest> entries) const;
  boost::asio::awaitable<Status> DeleteDocument(std::string index, std::string id) const;
  // Copies `index` into "<index>_reindexed", waiting however long it takes.
  boost::asio::awaitable<Status> Reindex(std::string index) const;

  // Sends `query` to POST /{index}/_search and decodes the reply, whatever its
  // status, as one object (see decodeReply). Error only when no reply came.
  // Without an Elasticsearch client nothing is sent and the reply is the
  // empty {"hits":{"total":{"value":0},"hits":[]}}. `query` is serialised
  // before the first suspension.
  boost::asio::awaitable<Result<SearchReply>> executeSearch(std::string_view index,
                                                            const boost::json::object& query) const;

  // The result cache: best effort, never an error, nothing logged.
  // The key names the collection's tag and every parameter that changes the
  // result, each text escaped so that no two searches share a key.
  static std::string buildCacheKey(std::string_view tag, const models::SearchParams& params);
  boost::asio::awaitable<std::optional<models::SearchResponse>> getFromCache(
      const std::string& key) const;
  // The stored text under `key`, undecoded.
  boost::asio::awaitable<std::optional<std::string>> getCachedText(const std::string& key) const;
  boost::asio::awaitable<void> setCache(const std::string& key,
                                        const models::SearchResponse& page) const;
  boost::asio::awaitable<void> setCachedText(const std::string& key, const std::string& text) const;
  // Drops every cached page of the collection whose index was written;
  // nothing for other index names.
  boost::asio::awaitable<void> invalidateCache(std::string_view index) const;

  std::shared_ptr<db::ElasticsearchClient> es;
  std::shared_ptr<db::RedisClient> redis;
  log::Logger& logger;

 private:
  boost::asio::awaitable<models::SearchResponse> searchCollection(
      const Collection& collection, models::SearchParams& params) const;
  // The cache-miss path: search, build the page, store it when the reply was
  // a success.
  // `encoded`, when given, receives the page's JSON if it was encoded for
  // the cache (empty otherwise).
  boost::asio::awaitable<models::SearchResponse> fetchAndStore(const Collection& collection,
                                                               const models::SearchParams& params,
                                                               const std::string& key,
                                                               std::string* encoded) const;
};

std::unique_ptr<SearchService> NewSearchService(std::shared_ptr<db::ElasticsearchClient> es,
                                                std::shared_ptr<db::RedisClient> redis,
                                                log::Logger& logger);

}  // namespace search::service
