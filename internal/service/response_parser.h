#pragma once

#include "internal/models/search.h"

#include <boost/json/object.hpp>

#include <string_view>

// Turning Elasticsearch search replies into result pages.
namespace search::service {

// The reply body as one JSON object; an empty body, invalid JSON or any other
// kind of value gives an empty object. Every number becomes a double.
boost::json::object decodeReply(std::string_view body);

// The page of a search reply (the reply is consumed: sources are moved out).
models::SearchResponse parseResponse(boost::json::object result,
                                     const models::SearchParams& params);

// The page of a search that got no reply.
models::SearchResponse emptyResponse(const models::SearchParams& params);

}  // namespace search::service
