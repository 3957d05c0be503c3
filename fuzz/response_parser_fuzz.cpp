// Search replies on arbitrary input: decoding and page building must never
// crash, every number must come out a double, the page count must match the
// total, and the written page must be JSON again.
#include "internal/json/writer.h"
#include "internal/models/search.h"
#include "internal/service/response_parser.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool onlyDoubles(const boost::json::value& root) {
  std::vector<const boost::json::value*> pending{&root};
  while (!pending.empty()) {
    const boost::json::value* v = pending.back();
    pending.pop_back();
    if (v->is_int64() || v->is_uint64()) return false;
    if (const auto* a = v->if_array()) {
      for (const auto& e : *a) pending.push_back(&e);
    } else if (const auto* o = v->if_object()) {
      for (const auto& m : *o) pending.push_back(&m.value());
    }
  }
  return true;
}

bool pageCountMatches(const search::models::SearchResponse& page) {
  if (page.Total <= 0 || page.PerPage <= 0) return page.TotalPages == 0;
  // ceil(Total / PerPage): (pages - 1) * per_page < total <= pages * per_page.
  const __int128 pages = page.TotalPages, per_page = page.PerPage, total = page.Total;
  return (pages - 1) * per_page < total && total <= pages * per_page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  boost::json::object decoded = search::service::decodeReply(body);
  if (!onlyDoubles(decoded)) __builtin_trap();

  search::models::SearchParams params;
  params.Page = 1;
  params.PerPage = static_cast<std::int64_t>(size % 100) + 1;
  search::models::SearchResponse page = search::service::parseResponse(std::move(decoded), params);
  if (!pageCountMatches(page)) __builtin_trap();
  if (page.Page != params.Page || page.PerPage != params.PerPage) __builtin_trap();

  // The written page nests no deeper than the reply it came from.
  std::string written = search::models::toJson(page);
  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::system::error_code ec;
  boost::json::value reparsed = boost::json::parse(written, ec, {}, options);
  if (ec || !reparsed.is_object()) __builtin_trap();
  return 0;
}
