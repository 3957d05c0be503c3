#include "internal/handler/search_handler.h"

#include "internal/json/writer.h"

namespace search::handler {

namespace asio = boost::asio;

std::unique_ptr<SearchHandler> NewSearchHandler(service::SearchService& svc, log::Logger& logger) {
  return std::make_unique<SearchHandler>(svc, logger);
}

asio::awaitable<void> SearchHandler::Health(http::Context& c) {
  auto report = co_await service.HealthCheck();
  c.json(200, service::healthJson(report));
}

namespace {

// Routes whose endpoints are not built yet answer this.
void notImplemented(http::Context& c) { c.json(501, json::errorBody("Not implemented")); }

}  // namespace

asio::awaitable<void> SearchHandler::GlobalSearch(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::SearchMessages(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::SearchFiles(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::SearchUsers(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::SearchChannels(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::Suggest(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::IndexDocument(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::IndexMessage(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::IndexFile(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::BulkIndex(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::DeleteFromIndex(http::Context& c) { notImplemented(c); co_return; }
asio::awaitable<void> SearchHandler::Reindex(http::Context& c) { notImplemented(c); co_return; }

}  // namespace search::handler
