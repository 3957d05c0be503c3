/*
 * Turns HTTP requests into calls on the search service and writes each outcome as a JSON answer.
 * Every endpoint binds its input first and answers 400 on a binding error before reaching the
 * service. Search endpoints share bindSearch, and the per-collection ones also share searchOne.
 * The typed index endpoints share indexTyped, which fixes the index name and failure text. Service
 * failures become 500 with a fixed message; the service's own error text is not sent back.
 */
#include "internal/handler/search_handler.h"

#include "internal/http/json_binding.h"
#include "internal/http/query_binding.h"
#include "internal/json/writer.h"
#include "internal/models/search.h"
#include "internal/service/collections.h"

#include <optional>

namespace search::handler {

namespace asio = boost::asio;

// The handler keeps references only, so svc and logger must outlive the returned object.
std::unique_ptr<SearchHandler> NewSearchHandler(service::SearchService& svc, log::Logger& logger) {
  return std::make_unique<SearchHandler>(svc, logger);
}

asio::awaitable<void> SearchHandler::Health(http::Context& c) {
  // The answer is 200 whatever the report contains; healthJson decides how an unhealthy state
  // shows in the body.
  auto report = co_await service.HealthCheck();
  c.json(200, service::healthJson(report));
}

namespace {

// Binds the query string; answers 400 itself and returns nullopt when the
// request cannot be searched. A bad integer is reported before a missing q.
std::optional<models::SearchParams> bindSearch(http::Context& c) {
  models::SearchParams params;
  // Any binding error is answered before the empty-query check, so a request with both faults gets
  // the binding message.
  auto bound = http::bindSearchParams(http::QueryValues::parse(c.request.query), params);
  if (!bound) {
    c.json(400, json::errorBody(bound.error().message));
    return std::nullopt;
  }
  if (params.Query.empty()) {
    c.json(400, json::errorBody("Query parameter 'q' is required"));
    return std::nullopt;
  }
  return params;
}

// The coroutine frame holds c, service and collection by reference, and it starts only when
// awaited, so all three must stay alive until the caller's co_await finishes.
asio::awaitable<void> searchOne(http::Context& c, const service::SearchService& service,
                                const service::Collection& collection) {
  auto params = bindSearch(c);
  if (!params) co_return;
  c.json(200, co_await service.SearchAnswer(collection, *params));
}

}  // namespace

asio::awaitable<void> SearchHandler::GlobalSearch(http::Context& c) {
  auto params = bindSearch(c);
  if (!params) co_return;
  c.json(200, co_await service.GlobalSearchAnswer(*params));
}

asio::awaitable<void> SearchHandler::SearchMessages(http::Context& c) {
  // No co_await here, so this is a plain function returning searchOne's unstarted coroutine; the
  // router awaits it.
  return searchOne(c, service, service::kMessages);
}

asio::awaitable<void> SearchHandler::SearchFiles(http::Context& c) {
  return searchOne(c, service, service::kFiles);
}

asio::awaitable<void> SearchHandler::SearchUsers(http::Context& c) {
  return searchOne(c, service, service::kUsers);
}

asio::awaitable<void> SearchHandler::SearchChannels(http::Context& c) {
  return searchOne(c, service, service::kChannels);
}

asio::awaitable<void> SearchHandler::Suggest(http::Context& c) {
  auto query = http::QueryValues::parse(c.request.query);
  // A missing q and an empty q both become "", which gets 200 with an empty suggestion list and no
  // service call.
  std::string q(query.first("q").value_or(""));
  if (q.empty()) {
    c.json(200, models::toJson(models::SuggestionResponse{}));
    co_return;
  }
  // An absent workspace_id is passed on as an empty string, not as an error.
  std::string workspace(query.first("workspace_id").value_or(""));
  auto suggestions = co_await service.Suggest(std::move(q), std::move(workspace));
  c.json(200, models::toJson(suggestions));
}

asio::awaitable<void> SearchHandler::IndexDocument(http::Context& c) {
  auto bound = http::bindIndexRequest(c.request.body);
  if (!bound) {
    c.json(400, json::errorBody(bound.error().message));
    co_return;
  }
  auto& req = bound.value();
  // The id is copied before req.ID is moved into the service call, because the response still
  // needs it.
  std::string id = req.ID;
  auto stored = co_await service.IndexDocument(std::move(req.Index), std::move(req.ID),
                                               std::move(*req.Document));
  if (!stored) {
    c.json(500, json::errorBody("Failed to index document"));
    co_return;
  }
  // For id "42" the body is {"id":"42","indexed":true}; writeString writes the id as a JSON
  // string.
  std::string out = "{\"id\":";
  json::writeString(out, id);
  out += ",\"indexed\":true}";
  c.json(201, std::move(out));
}

namespace {

// The typed writes: a free-form document whose "id" is a non-empty string.
asio::awaitable<void> indexTyped(http::Context& c, const service::SearchService& service,
                                 std::string_view index, std::string_view failure) {
  auto bound = http::bindDocument(c.request.body);
  if (!bound) {
    c.json(400, json::errorBody(bound.error().message));
    co_return;
  }
  const auto* id = bound->if_contains("id");
  // A missing id, a numeric id such as 7 and an empty string all get this 400.
  if (id == nullptr || !id->is_string() || id->get_string().empty()) {
    c.json(400, json::errorBody("Document must have an 'id' field"));
    co_return;
  }
  // The id is copied out before the document is moved into the call, since it points into that
  // document.
  std::string idText(id->get_string());
  auto stored = co_await service.IndexDocument(std::string(index), std::move(idText),
                                               std::move(bound).value());
  if (!stored) {
    c.json(500, json::errorBody(failure));
    co_return;
  }
  c.json(201, R"({"indexed":true})");
}

}  // namespace

asio::awaitable<void> SearchHandler::IndexMessage(http::Context& c) {
  return indexTyped(c, service, "velmora_messages", "Failed to index message");
}

asio::awaitable<void> SearchHandler::IndexFile(http::Context& c) {
  return indexTyped(c, service, "velmora_files", "Failed to index file");
}

asio::awaitable<void> SearchHandler::BulkIndex(http::Context& c) {
  auto bound = http::bindBulkIndexRequest(c.request.body);
  if (!bound) {
    c.json(400, json::errorBody(bound.error().message));
    co_return;
  }
  // Once the body binds, the answer is 200 whatever the result reports.
  auto result = co_await service.BulkIndex(std::move(*bound->Documents));
  c.json(200, models::toJson(result));
}

asio::awaitable<void> SearchHandler::DeleteFromIndex(http::Context& c) {
  // The index name is built from the path parameter; type "files" gives "velmora_files".
  std::string index = "velmora_" + std::string(c.param("type"));
  auto deleted = co_await service.DeleteDocument(std::move(index), std::string(c.param("id")));
  if (!deleted) {
    c.json(500, json::errorBody("Failed to delete document"));
    co_return;
  }
  // json still adds a Content-Type header to this empty 204 answer.
  c.json(204, "");
}

asio::awaitable<void> SearchHandler::Reindex(http::Context& c) {
  auto bound = http::bindReindexRequest(c.request.body);
  if (!bound) {
    c.json(400, json::errorBody(bound.error().message));
    co_return;
  }
  // The name is kept for the response, since bound->Index is moved into the service call.
  std::string index = bound->Index;
  auto copied = co_await service.Reindex(std::move(bound->Index));
  if (!copied) {
    c.json(500, json::errorBody("Reindex failed"));
    co_return;
  }
  std::string out = "{\"index\":";
  json::writeString(out, index);
  out += ",\"message\":\"Reindex started\"}";
  c.json(200, std::move(out));
}

}  // namespace search::handler
