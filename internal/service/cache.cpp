/*
 * Reads, writes and clears the Redis cache of search pages. buildCacheKey turns a collection tag
 * and the search parameters into a key. getFromCache and setCache move pages through that key as
 * JSON text via the Text variants, and each command is bounded by kCacheDeadline. Without a Redis
 * client, reads miss and writes do nothing. invalidateCache clears every key under a collection's
 * tag, so the tag must come first in the key.
 */
#include "internal/service/collections.h"
#include "internal/service/search_service.h"

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

namespace search::service {

namespace {

// Cache commands must never hold a search up for long: a Redis that stops
// answering turns into misses after this.
constexpr std::chrono::milliseconds kCacheDeadline{1000};
// Cached pages expire after 300 seconds, sent as the EX argument of SET.
constexpr std::string_view kTtlSeconds = "300";
constexpr std::string_view kScanBatch = "500";

// ":" separates the key's fields, so it may not appear inside one; "%" is
// escaped too so that the escaping itself cannot collide.
void appendField(std::string& key, std::string_view text) {
  // For example, the field a:b% is written as :a%3Ab%25, so no field can produce a separator.
  key.push_back(':');
  for (char c : text) {
    if (c == '%') {
      key += "%25";
    } else if (c == ':') {
      key += "%3A";
    } else {
      key.push_back(c);
    }
  }
}

void appendInt(std::string& key, std::int64_t v) {
  // 24 bytes hold any int64, whose longest form, with its minus sign, is 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  key.push_back(':');
  key.append(buf, r.ptr);
}

}  // namespace

// The tag comes first, then each field in a fixed order. Changing the order or the tag changes
// every key, and the pattern in invalidateCache relies on the search:<tag>: prefix.
std::string SearchService::buildCacheKey(std::string_view tag, const models::SearchParams& p) {
  std::string key = "search:";
  key += tag;
  appendField(key, p.Query);
  appendField(key, p.WorkspaceID);
  appendInt(key, p.Page);
  appendInt(key, p.PerPage);
  appendField(key, p.Sort);
  appendField(key, p.ChannelID);
  appendField(key, p.UserID);
  appendField(key, p.FileType);
  appendField(key, p.DateFrom);
  appendField(key, p.DateTo);
  return key;
}

boost::asio::awaitable<std::optional<std::string>> SearchService::getCachedText(
    const std::string& key) const {
  if (!redis) co_return std::nullopt;
  std::array<std::string_view, 2> cmd{"GET", key};
  auto reply = co_await redis->command(cmd, kCacheDeadline);
  // An empty reply, or any reply kind other than String, reads as nullopt, like a miss.
  if (!reply || reply->kind != db::RedisReply::Kind::String) co_return std::nullopt;
  co_return std::move(reply->str);
}

boost::asio::awaitable<std::optional<models::SearchResponse>> SearchService::getFromCache(
    const std::string& key) const {
  auto text = co_await getCachedText(key);
  if (!text) co_return std::nullopt;
  // Text that does not decode as a page is treated like a miss.
  co_return models::decodeSearchResponse(*text);
}

boost::asio::awaitable<void> SearchService::setCache(const std::string& key,
                                                     const models::SearchResponse& page) const {
  if (!redis) co_return;
  co_await setCachedText(key, models::toJson(page));
}

boost::asio::awaitable<void> SearchService::setCachedText(const std::string& key,
                                                          const std::string& text) const {
  if (!redis) co_return;
  std::array<std::string_view, 5> cmd{"SET", key, text, "EX", kTtlSeconds};
  // The reply is ignored, so a failed write only costs a later miss.
  co_await redis->command(cmd, kCacheDeadline);
}

boost::asio::awaitable<void> SearchService::invalidateCache(std::string_view index) const {
  if (!redis) co_return;
  const Collection* collection = collectionOfIndex(index);
  if (collection == nullptr) co_return;
  // SCAN walks the key space in small steps instead of blocking Redis the
  // way KEYS does; each batch found is unlinked at once.
  std::string pattern = "search:" + std::string(collection->tag) + ":*";
  std::string cursor = "0";
  do {
    std::array<std::string_view, 6> scan{"SCAN", cursor, "MATCH", pattern, "COUNT", kScanBatch};
    auto reply = co_await redis->command(scan, kCacheDeadline);
    // A missing or malformed reply ends the walk early, and any remaining keys are left to expire
    // by TTL.
    if (!reply || reply->kind != db::RedisReply::Kind::Array || reply->elements.size() != 2 ||
        reply->elements[0].kind != db::RedisReply::Kind::String ||
        reply->elements[1].kind != db::RedisReply::Kind::Array) {
      co_return;
    }
    cursor = reply->elements[0].str;
    const auto& keys = reply->elements[1].elements;
    if (!keys.empty()) {
      // These views point into reply, which stays alive until UNLINK has been awaited.
      std::vector<std::string_view> unlink;
      unlink.reserve(keys.size() + 1);
      unlink.push_back("UNLINK");
      for (const auto& k : keys) unlink.push_back(k.str);
      co_await redis->command(unlink, kCacheDeadline);
    }
  } while (cursor != "0");
}

}  // namespace search::service
