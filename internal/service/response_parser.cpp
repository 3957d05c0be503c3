#include "internal/service/response_parser.h"

#include "internal/json/decoder.h"
#include "internal/json/numbers.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace search::service {
namespace {

constexpr std::size_t kMaxReservedHits = 100;

// Truncated toward zero and clamped to the int64 range; the cast alone is
// undefined for values outside it.
std::int64_t toInt64(double d) {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t totalOf(const boost::json::object& hits) {
  const boost::json::value* total = hits.if_contains("total");
  const boost::json::object* total_object = total ? total->if_object() : nullptr;
  if (!total_object) return 0;
  const boost::json::value* value = total_object->if_contains("value");
  if (!value) return 0;
  // An integer that came in unconverted is taken exactly, not through a double.
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    return value->get_uint64() >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value->get_uint64());
  }
  if (value->is_double()) return toInt64(value->get_double());
  return 0;
}

std::optional<models::SearchHit> takeHit(boost::json::value& element) {
  boost::json::object* hit = element.if_object();
  if (!hit) return std::nullopt;
  const boost::json::value* id = hit->if_contains("_id");
  if (!id || !id->is_string()) return std::nullopt;

  models::SearchHit out;
  out.ID = std::string(id->get_string());
  if (const boost::json::value* index = hit->if_contains("_index"); index && index->is_string()) {
    out.Index = std::string(index->get_string());
  }
  if (const boost::json::value* score = hit->if_contains("_score")) {
    out.Score = json::numberOf(*score).value_or(0);
  }
  if (boost::json::value* source = hit->if_contains("_source"); source && source->is_object()) {
    out.Source.emplace(std::move(source->get_object()));
  }
  if (boost::json::value* highlight = hit->if_contains("highlight");
      highlight && highlight->is_object()) {
    if (!out.Source) out.Source.emplace();
    out.Source->insert_or_assign("_highlights", std::move(highlight->get_object()));
  }
  return out;
}

}  // namespace

boost::json::object decodeReply(std::string_view body) {
  // Numbers come back as correctly rounded doubles: documents are answered
  // with one number kind, whatever the index kept.
  auto reply = json::decodeWhole(body);
  if (!reply || !reply->is_object()) return {};
  return std::move(reply->get_object());
}

models::SearchResponse parseResponse(boost::json::object result,
                                     const models::SearchParams& params) {
  models::SearchResponse page = emptyResponse(params);
  boost::json::value* hits_value = result.if_contains("hits");
  boost::json::object* hits = hits_value ? hits_value->if_object() : nullptr;
  if (!hits) return page;

  page.Total = totalOf(*hits);
  if (boost::json::value* list = hits->if_contains("hits"); list && list->is_array()) {
    auto& elements = list->get_array();
    // A page holds at most 100 hits; a hostile array of a million scalars
    // must not reserve a million hits.
    page.Results.reserve(std::min<std::size_t>(elements.size(), kMaxReservedHits));
    for (auto& element : elements) {
      if (auto hit = takeHit(element)) page.Results.push_back(std::move(*hit));
    }
  }
  // Callers validate PerPage first; a page count is not worth a division by zero.
  if (page.Total > 0 && page.PerPage > 0) {
    page.TotalPages = page.Total / page.PerPage + (page.Total % page.PerPage != 0 ? 1 : 0);
  }
  return page;
}

models::SearchResponse emptyResponse(const models::SearchParams& params) {
  models::SearchResponse page;
  page.Page = params.Page;
  page.PerPage = params.PerPage;
  return page;
}

}  // namespace search::service
