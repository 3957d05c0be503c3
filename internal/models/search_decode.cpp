/*
 * Decodes a cached search page back into a SearchResponse. decodeSearchResponse decodes the whole
 * text, requires the four counts as integral numbers and a results array, and builds each hit
 * through readHit. Any missing or mistyped member makes the whole page nullopt. Members other than
 * the ones it reads are not checked.
 */
#include "internal/json/decoder.h"
#include "internal/json/numbers.h"
#include "internal/models/search.h"


namespace search::models {
namespace {

// The decoder reads every number as a double; the page's counts are written
// as integers and stay exact below 2^53.
bool readInt(const boost::json::object& o, std::string_view key, std::int64_t& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_double()) return false;
  double d = v->get_double();
  // The range test comes first so that the int64 cast is defined, and NaN fails it because every
  // comparison is false. A fraction is then rejected: 3.5 casts to 3, 3.0 differs from 3.5, so the
  // result is false.
  if (!(d >= -9007199254740992.0 && d <= 9007199254740992.0) || d != static_cast<double>(static_cast<std::int64_t>(d))) {
    return false;
  }
  out = static_cast<std::int64_t>(d);
  return true;
}

bool readString(boost::json::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

std::optional<SearchHit> readHit(boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  auto& o = v.get_object();
  SearchHit hit;
  // Both index and id must be strings, or the hit and so the whole page fail.
  if (!readString(o, "index", hit.Index) || !readString(o, "id", hit.ID)) return std::nullopt;
  const auto* score = o.if_contains("score");
  if (score == nullptr) return std::nullopt;
  auto number = json::numberOf(*score);
  if (!number) return std::nullopt;
  hit.Score = *number;
  auto* source = o.if_contains("source");
  if (source == nullptr) return std::nullopt;
  if (source->is_object()) {
    // Moves the object out of the decoded tree, which is why the hit readers take non-const
    // values.
    hit.Source = std::move(source->get_object());
  } else if (!source->is_null()) {
    return std::nullopt;
  }
  return hit;
}

}  // namespace

std::optional<SearchResponse> decodeSearchResponse(std::string_view text) {
  auto decoded = json::decodeWhole(text);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  auto& o = decoded->get_object();

  SearchResponse page;
  if (!readInt(o, "total", page.Total) || !readInt(o, "page", page.Page) ||
      !readInt(o, "per_page", page.PerPage) || !readInt(o, "total_pages", page.TotalPages)) {
    return std::nullopt;
  }
  auto* results = o.if_contains("results");
  if (results == nullptr || !results->is_array()) return std::nullopt;
  page.Results.reserve(results->get_array().size());
  for (auto& e : results->get_array()) {
    auto hit = readHit(e);
    if (!hit) return std::nullopt;
    page.Results.push_back(std::move(*hit));
  }
  return page;
}

}  // namespace search::models
