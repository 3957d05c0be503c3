#pragma once

#include "internal/config/config.h"
#include "internal/handler/search_handler.h"
#include "internal/http/router.h"
#include "internal/log/logger.h"

#include <iosfwd>
#include <memory>

namespace search::api {

// Builds the request router: the global steps, "/health", and the API routes
// under "/api/v1". Debug output (anything but ENVIRONMENT=production) goes to
// `out`.
std::unique_ptr<http::Router> NewRouter(handler::SearchHandler& h, const config::Config& cfg,
                                        log::Logger& logger, std::ostream& out);

}  // namespace search::api
