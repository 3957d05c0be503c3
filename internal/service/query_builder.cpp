/*
 * Builds Elasticsearch search bodies from search parameters. buildFilters gives the shared
 * filters, and each collection appends its own. buildQuery then wraps them with the must clause
 * into a bool query, with paging, highlighting and an optional date sort.
 */
#include "internal/service/query_builder.h"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace search::service {
namespace {

boost::json::array sortFor(std::string_view sort) {
  // Hits with equal dates fall back to relevance.
  std::string_view direction = sort == "newest" ? "desc" : "asc";
  return boost::json::array{boost::json::object{{"created_at", direction}},
                            boost::json::object{{"_score", "desc"}}};
}

boost::json::object highlight() {
  boost::json::object fields;
  for (std::string_view name : {"content", "filename", "name", "display_name", "description"}) {
    // An empty object per field asks for highlighting with default settings.
    fields.emplace(name, boost::json::object{});
  }
  return boost::json::object{{"fields", std::move(fields)},
                             {"pre_tags", boost::json::array{"<em>"}},
                             {"post_tags", boost::json::array{"</em>"}}};
}

}  // namespace

boost::json::array buildFilters(const models::SearchParams& params) {
  boost::json::array filters;
  if (!params.WorkspaceID.empty()) {
    filters.emplace_back(
        boost::json::object{{"term", boost::json::object{{"workspace_id", params.WorkspaceID}}}});
  }
  if (!params.DateFrom.empty() || !params.DateTo.empty()) {
    boost::json::object bounds;
    // Both bounds are inclusive, and either may be absent for an open range.
    if (!params.DateFrom.empty()) bounds.emplace("gte", params.DateFrom);
    if (!params.DateTo.empty()) bounds.emplace("lte", params.DateTo);
    filters.emplace_back(
        boost::json::object{{"range", boost::json::object{{"created_at", std::move(bounds)}}}});
  }
  return filters;
}

boost::json::object buildQuery(boost::json::array must, boost::json::array filters,
                               const models::SearchParams& params) {
  boost::json::object bool_query;
  bool_query.emplace("must", std::move(must));
  if (!filters.empty()) bool_query.emplace("filter", std::move(filters));

  boost::json::object body;
  body.emplace("query", boost::json::object{{"bool", std::move(bool_query)}});
  // From saturates instead of overflowing, and size assumes PerPage was validated into 1 to 100.
  body.emplace("from", params.From());
  body.emplace("size", params.PerPage);
  body.emplace("highlight", highlight());
  // Any other sort value leaves the Elasticsearch default, which is relevance order.
  if (params.Sort == "newest" || params.Sort == "oldest") {
    body.emplace("sort", sortFor(params.Sort));
  }
  return body;
}

}  // namespace search::service
