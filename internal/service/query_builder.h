#pragma once

#include "internal/models/search.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

// Search bodies, built as pure functions of the parameters.
namespace search::service {

// The filters every collection shares: workspace term, then the created_at
// range; at most two clauses.
boost::json::array buildFilters(const models::SearchParams& params);

// The whole search body: bool query (must, and filter when not empty), from,
// size, highlight, and sort for "newest"/"oldest".
boost::json::object buildQuery(boost::json::array must, boost::json::array filters,
                               const models::SearchParams& params);

}  // namespace search::service
