/*
 * Declares the API endpoints as coroutines that take the shared request context. The class holds
 * references to the service and logger, so it does not own either.
 */
#pragma once

#include "internal/http/context.h"
#include "internal/log/logger.h"
#include "internal/service/search_service.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace search::handler {

// The endpoints of the API. Each binds its request, calls one operation of the
// service and writes the outcome as JSON.
class SearchHandler {
 public:
  // Only references are stored, so the service and logger must outlive the handler.
  SearchHandler(service::SearchService& service, log::Logger& logger)
      : service(service), logger(logger) {}

  boost::asio::awaitable<void> Health(http::Context& c);

  boost::asio::awaitable<void> GlobalSearch(http::Context& c);
  boost::asio::awaitable<void> SearchMessages(http::Context& c);
  boost::asio::awaitable<void> SearchFiles(http::Context& c);
  boost::asio::awaitable<void> SearchUsers(http::Context& c);
  boost::asio::awaitable<void> SearchChannels(http::Context& c);
  boost::asio::awaitable<void> Suggest(http::Context& c);

  boost::asio::awaitable<void> IndexDocument(http::Context& c);
  boost::asio::awaitable<void> IndexMessage(http::Context& c);
  boost::asio::awaitable<void> IndexFile(http::Context& c);
  boost::asio::awaitable<void> BulkIndex(http::Context& c);
  boost::asio::awaitable<void> DeleteFromIndex(http::Context& c);
  boost::asio::awaitable<void> Reindex(http::Context& c);

  // These are public, so the coroutines in the source file and any caller can reach the service
  // directly.
  service::SearchService& service;
  log::Logger& logger;
};

std::unique_ptr<SearchHandler> NewSearchHandler(service::SearchService& svc, log::Logger& logger);

}  // namespace search::handler
