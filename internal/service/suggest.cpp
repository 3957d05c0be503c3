#include "internal/service/search_service.h"

#include <boost/json/array.hpp>

#include <array>
#include <string_view>
#include <unordered_set>

namespace search::service {

namespace {

constexpr std::array<std::string_view, 4> kSuggestionFields{"name", "username", "display_name",
                                                            "filename"};

boost::json::array suggestionFields() {
  boost::json::array a;
  for (auto f : kSuggestionFields) a.emplace_back(f);
  return a;
}

}  // namespace

boost::asio::awaitable<models::SuggestionResponse> SearchService::Suggest(
    std::string query, std::string workspaceID) const {
  models::SuggestionResponse out;
  if (!es || query.empty()) co_return out;

  using boost::json::object;
  object match{{"multi_match", object{{"query", query},
                                      {"fields", suggestionFields()},
                                      {"type", "phrase_prefix"}}}};
  // The workspace filter is always sent, also when empty.
  object filter{{"term", object{{"workspace_id", workspaceID}}}};
  object body{{"query", object{{"bool", object{{"must", boost::json::array{std::move(match)}},
                                                 {"filter", boost::json::array{std::move(filter)}}}}}},
              {"size", 10},
              {"_source", suggestionFields()}};

  auto reply = co_await executeSearch("velmora_*", body);
  if (!reply) co_return out;
  const auto* hits = reply->body.if_contains("hits");
  if (hits == nullptr || !hits->is_object()) co_return out;
  const auto* list = hits->get_object().if_contains("hits");
  if (list == nullptr || !list->is_array()) co_return out;

  std::unordered_set<std::string_view> seen;
  for (const auto& hit : list->get_array()) {
    if (!hit.is_object()) continue;
    const auto* source = hit.get_object().if_contains("_source");
    if (source == nullptr || !source->is_object()) continue;
    for (auto field : kSuggestionFields) {
      const auto* v = source->get_object().if_contains(field);
      if (v == nullptr || !v->is_string() || v->get_string().empty()) continue;
      std::string_view text = v->get_string();
      if (seen.insert(text).second) out.Suggestions.emplace_back(text);
    }
  }
  co_return out;
}

}  // namespace search::service
