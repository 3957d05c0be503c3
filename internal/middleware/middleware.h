#pragma once

#include "internal/http/context.h"
#include "internal/log/logger.h"

#include <string>

namespace search::middleware {

// Turns an exception escaping the rest of the chain into a 500 answer with an
// empty body and writes a diagnostic to the log sink (in debug mode with the
// request head, the Authorization value masked). The process keeps serving.
http::Handler Recovery(log::Logger& logger, bool debug);

// Writes one "Request" entry per request: status, latency (ns), method and
// decoded path.
http::Handler Logger(log::Logger& logger);

// Sets the CORS headers on every answer and answers OPTIONS requests with 204.
http::Handler CORS();

// Gives every request an id: the client's X-Request-ID when it sent a
// non-empty one, else a fresh UUID v4; stored as "request_id" and echoed in
// the X-Request-ID answer header.
http::Handler RequestID();

// Admits only requests with "Authorization: Bearer <token>" whose token
// verifies under `jwtSecret`; stores the token's "sub" as "user_id". Refuses
// everything else with 401 and stops the chain.
http::Handler Auth(std::string jwtSecret);

}  // namespace search::middleware
