/*
 * Builds the HTTP router: the global steps Recovery, Logger, CORS and RequestID are registered in
 * that order, "/health" sits outside any group, and every other route is in the "/api/v1" group
 * behind Auth. Each route ties a method, a path and a name to one SearchHandler member through a
 * small adapter.
 */
#include "internal/api/router.h"

#include "internal/middleware/middleware.h"

namespace search::api {

std::unique_ptr<http::Router> NewRouter(handler::SearchHandler& h, const config::Config& cfg,
                                        log::Logger& logger, std::ostream& out) {
  // Only the exact text "production" turns debug off; "development", "staging" or any other value
  // keeps it on.
  const bool debug = cfg.Environment != "production";
  auto r = std::make_unique<http::Router>(debug, out);
  r->use(middleware::Recovery(logger, debug));
  r->use(middleware::Logger(logger));
  r->use(middleware::CORS());
  r->use(middleware::RequestID());

  using H = handler::SearchHandler;
  // bind turns a member-function pointer into a callable that holds h by reference, so the handler
  // must outlive the router.
  auto bind = [&h](boost::asio::awaitable<void> (H::*method)(http::Context&)) {
    return [&h, method](http::Context& c) { return (h.*method)(c); };
  };

  r->handle("GET", "/health", "Health", bind(&H::Health));

  auto v1 = r->group("/api/v1");
  // Auth is added to the group only, so "/health" needs no token.
  v1.use(middleware::Auth(cfg.JWTSecret));
  v1.handle("GET", "/search", "GlobalSearch", bind(&H::GlobalSearch));
  v1.handle("GET", "/search/messages", "SearchMessages", bind(&H::SearchMessages));
  v1.handle("GET", "/search/files", "SearchFiles", bind(&H::SearchFiles));
  v1.handle("GET", "/search/users", "SearchUsers", bind(&H::SearchUsers));
  v1.handle("GET", "/search/channels", "SearchChannels", bind(&H::SearchChannels));
  v1.handle("GET", "/search/suggest", "Suggest", bind(&H::Suggest));
  v1.handle("POST", "/index", "IndexDocument", bind(&H::IndexDocument));
  v1.handle("POST", "/index/message", "IndexMessage", bind(&H::IndexMessage));
  v1.handle("POST", "/index/file", "IndexFile", bind(&H::IndexFile));
  v1.handle("POST", "/index/bulk", "BulkIndex", bind(&H::BulkIndex));
  // ":type" and ":id" are path parameters filled from the request path.
  v1.handle("DELETE", "/index/:type/:id", "DeleteFromIndex", bind(&H::DeleteFromIndex));
  v1.handle("POST", "/index/reindex", "Reindex", bind(&H::Reindex));
  return r;
}

}  // namespace search::api
