#include "internal/models/canonical_page_memo.h"
#include "internal/service/collections.h"
#include "internal/service/query_builder.h"
#include "internal/service/response_parser.h"
#include "internal/service/search_service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace search::service {

namespace {

// Pages this thread found canonical lately. Each I/O thread has its own, so
// there is no lock; a coroutine takes it only between suspensions.
models::CanonicalPageMemo& canonicalMemo() {
  constexpr std::size_t kMemoBytes = 4 * 1024 * 1024;
  thread_local models::CanonicalPageMemo memo(kMemoBytes);
  return memo;
}

}  // namespace

boost::asio::awaitable<models::SearchResponse> SearchService::searchCollection(
    const Collection& collection, models::SearchParams& params) const {
  params.Validate();
  std::string key = buildCacheKey(collection.tag, params);
  if (auto cached = co_await getFromCache(key)) co_return std::move(*cached);
  co_return co_await fetchAndStore(collection, params, key, nullptr);
}

boost::asio::awaitable<std::string> SearchService::SearchAnswer(
    const Collection& collection, models::SearchParams& params) const {
  params.Validate();
  std::string key = buildCacheKey(collection.tag, params);
  if (auto text = co_await getCachedText(key)) {
    if (canonicalMemo().isCanonical(key, *text)) co_return std::move(*text);
    if (auto page = models::decodeSearchResponse(*text)) co_return models::toJson(*page);
  }
  std::string encoded;
  auto page = co_await fetchAndStore(collection, params, key, &encoded);
  if (encoded.empty()) encoded = models::toJson(page);
  co_return encoded;
}

boost::asio::awaitable<models::SearchResponse> SearchService::fetchAndStore(
    const Collection& collection, const models::SearchParams& params, const std::string& key,
    std::string* encoded) const {
  boost::json::array must{collection.mustClause(params.Query)};
  boost::json::array filters = buildFilters(params);
  collection.extraFilters(params, filters);
  boost::json::object body = buildQuery(std::move(must), std::move(filters), params);

  auto reply = co_await executeSearch(collection.index, body);
  if (!reply) co_return emptyResponse(params);
  // Only a page built from a successful reply is worth keeping: an error
  // reply (a refused query, an overloaded cluster) says nothing about the
  // next identical search.
  const bool success = reply->status >= 200 && reply->status < 300;
  models::SearchResponse page = parseResponse(std::move(reply->body), params);
  if (success) {
    // Encoded once, for the cache and, when the caller wants it, the answer.
    std::string text = models::toJson(page);
    co_await setCachedText(key, text);
    if (encoded) *encoded = std::move(text);
  }
  co_return page;
}

boost::asio::awaitable<models::SearchResponse> SearchService::SearchMessages(
    models::SearchParams& params) const {
  return searchCollection(kMessages, params);
}

boost::asio::awaitable<models::SearchResponse> SearchService::SearchFiles(
    models::SearchParams& params) const {
  return searchCollection(kFiles, params);
}

boost::asio::awaitable<models::SearchResponse> SearchService::SearchUsers(
    models::SearchParams& params) const {
  return searchCollection(kUsers, params);
}

boost::asio::awaitable<models::SearchResponse> SearchService::SearchChannels(
    models::SearchParams& params) const {
  return searchCollection(kChannels, params);
}

namespace {

// The parameters of each collection's part of a global search: the
// normalised request with a quarter of its page size. The test is on the
// page size itself: 6 to 19 give fewer than 5 each.
models::SearchParams globalPart(const models::SearchParams& normalised) {
  models::SearchParams part = normalised;
  part.PerPage = normalised.PerPage > 5 ? normalised.PerPage / 4 : 5;
  return part;
}

}  // namespace

boost::asio::awaitable<std::string> SearchService::GlobalSearchAnswer(
    models::SearchParams& params) const {
  params.Validate();
  models::SearchParams messages = globalPart(params), files = messages, users = messages,
                       channels = messages;
  using namespace boost::asio::experimental::awaitable_operators;
  auto [m, f, u, c] = co_await (SearchAnswer(kMessages, messages) && SearchAnswer(kFiles, files) &&
                                SearchAnswer(kUsers, users) && SearchAnswer(kChannels, channels));
  std::string out;
  out.reserve(m.size() + f.size() + u.size() + c.size() + 64);
  out += "{\"messages\":";
  out += m;
  out += ",\"files\":";
  out += f;
  out += ",\"users\":";
  out += u;
  out += ",\"channels\":";
  out += c;
  out += "}";
  co_return out;
}

boost::asio::awaitable<models::GlobalSearchResponse> SearchService::GlobalSearch(
    models::SearchParams& params) const {
  params.Validate();
  models::SearchParams messages = globalPart(params), files = messages, users = messages,
                       channels = messages;

  // All four at once: the answer takes as long as the slowest collection.
  using namespace boost::asio::experimental::awaitable_operators;
  auto [m, f, u, c] = co_await (SearchMessages(messages) && SearchFiles(files) &&
                                SearchUsers(users) && SearchChannels(channels));
  models::GlobalSearchResponse out;
  out.Messages = std::move(m);
  out.Files = std::move(f);
  out.Users = std::move(u);
  out.Channels = std::move(c);
  co_return out;
}

}  // namespace search::service
