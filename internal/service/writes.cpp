#include "internal/http/url.h"
#include "internal/json/writer.h"
#include "internal/service/es_errors.h"
#include "internal/service/response_parser.h"
#include "internal/service/search_service.h"

#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <optional>
#include <set>

namespace search::service {

namespace asio = boost::asio;
using boost::beast::http::verb;

namespace {

constexpr std::string_view kNotConfigured = "Elasticsearch is not configured";

std::string docPath(std::string_view index, std::string_view id) {
  std::string path = "/" + http::encodePathSegment(index) + "/_doc";
  if (!id.empty()) path += "/" + http::encodePathSegment(id);
  return path;
}

// {"index":{"_index":I,"_id":ID}}, the id left out when empty so that
// Elasticsearch assigns one.
void appendBulkAction(std::string& out, std::string_view index, std::string_view id) {
  out += "{\"index\":{\"_index\":";
  json::writeString(out, index);
  if (!id.empty()) {
    out += ",\"_id\":";
    json::writeString(out, id);
  }
  out += "}}\n";
}

// The outcome of one bulk item: nullopt on success, else the error text.
std::optional<std::string> bulkItemError(const boost::json::value& item) {
  if (!item.is_object() || item.get_object().size() != 1) return "unexpected bulk item";
  const auto& result = item.get_object().begin()->value();
  if (!result.is_object()) return "unexpected bulk item";
  const auto* status = result.get_object().if_contains("status");
  if (status == nullptr) return "unexpected bulk item";
  auto code = status->is_double() ? static_cast<unsigned>(status->get_double())
              : status->is_int64() ? static_cast<unsigned>(status->get_int64())
                                   : 0u;
  if (isSuccess(code)) return std::nullopt;
  return errorStatusText(code, result.get_object());
}

}  // namespace

asio::awaitable<Status> SearchService::IndexDocument(std::string index, std::string id,
                                                     boost::json::object document) const {
  if (!es) co_return Error{std::string(kNotConfigured)};
  std::string body = json::toString(document);
  db::EsRequestOptions options;
  // Without an id Elasticsearch makes one, so sending twice would store twice.
  options.idempotent = !id.empty();
  auto reply = co_await es->request(id.empty() ? verb::post : verb::put, docPath(index, id),
                                    std::move(body), options);
  if (!reply) co_return reply.error();
  if (!isSuccess(reply->status)) co_return Error{errorStatusText(reply->status, reply->body)};
  co_await invalidateCache(index);
  co_return Ok{};
}

asio::awaitable<Status> SearchService::DeleteDocument(std::string index, std::string id) const {
  if (!es) co_return Error{std::string(kNotConfigured)};
  auto reply = co_await es->request(verb::delete_, docPath(index, id));
  if (!reply) co_return reply.error();
  // Deleting what is not there leaves the wanted state: still a success.
  if (!isSuccess(reply->status) && reply->status != 404) {
    co_return Error{errorStatusText(reply->status, reply->body)};
  }
  co_await invalidateCache(index);
  co_return Ok{};
}

asio::awaitable<Status> SearchService::Reindex(std::string index) const {
  if (!es) co_return Error{std::string(kNotConfigured)};
  std::string body = "{\"source\":{\"index\":";
  json::writeString(body, index);
  body += "},\"dest\":{\"index\":";
  json::writeString(body, index + "_reindexed");
  body += "}}";
  db::EsRequestOptions options;
  // Elasticsearch answers only when the copy is finished.
  options.response_timeout = std::chrono::milliseconds::zero();
  auto reply = co_await es->request(verb::post, "/_reindex", std::move(body), options);
  if (!reply) co_return reply.error();
  auto decoded = decodeReply(reply->body);
  if (!isSuccess(reply->status)) co_return Error{errorStatusText(reply->status, decoded)};
  if (const auto* failures = decoded.if_contains("failures");
      failures != nullptr && failures->is_array() && !failures->get_array().empty()) {
    co_return Error{"reindex reported " + std::to_string(failures->get_array().size()) +
                    " failures"};
  }
  co_await invalidateCache(index);
  co_return Ok{};
}

asio::awaitable<models::BulkIndexResponse> SearchService::BulkIndex(
    std::vector<models::IndexRequest> entries) const {
  std::vector<std::optional<std::string>> failure(entries.size());
  std::vector<std::size_t> sent;
  std::string body;
  bool idempotent = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.Index.empty()) {
      failure[i].emplace("missing index name");
    } else if (!e.Document) {
      failure[i].emplace("missing document");
    } else if (!es) {
      failure[i].emplace(kNotConfigured);
    } else {
      appendBulkAction(body, e.Index, e.ID);
      json::writeValue(body, *e.Document);
      body.push_back('\n');
      sent.push_back(i);
      idempotent = idempotent && !e.ID.empty();
    }
  }

  if (!sent.empty()) {
    db::EsRequestOptions options;
    options.idempotent = idempotent;
    options.content_type = "application/x-ndjson";
    auto reply = co_await es->request(verb::post, "/_bulk", std::move(body), options);
    auto failAllSent = [&](const std::string& why) {
      for (auto i : sent) failure[i] = why;
    };
    if (!reply) {
      failAllSent(reply.error().message);
    } else {
      auto decoded = decodeReply(reply->body);
      const auto* items = decoded.if_contains("items");
      if (!isSuccess(reply->status)) {
        failAllSent(errorStatusText(reply->status, decoded));
      } else if (items == nullptr || !items->is_array() ||
                 items->get_array().size() != sent.size()) {
        failAllSent("unexpected bulk reply");
      } else {
        for (std::size_t k = 0; k < sent.size(); ++k) {
          failure[sent[k]] = bulkItemError(items->get_array()[k]);
        }
      }
    }
  }

  models::BulkIndexResponse out;
  std::set<std::string_view> written;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (failure[i]) {
      ++out.Failed;
      out.Errors.push_back(entries[i].Index + "/" + entries[i].ID + ": " + *failure[i]);
    } else {
      ++out.Indexed;
      written.insert(entries[i].Index);
    }
  }
  // Once per written collection, not once per document.
  for (auto index : written) co_await invalidateCache(index);
  co_return out;
}

}  // namespace search::service
