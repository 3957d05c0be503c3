#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records passed between the HTTP layer and the search service, and
// their JSON forms (fields in declaration order).
namespace search::models {

struct SearchParams {
  std::string Query;        // q
  std::string WorkspaceID;  // workspace_id
  std::string ChannelID;    // channel_id
  std::string UserID;       // user_id
  std::string FileType;     // type
  std::string DateFrom;     // date_from
  std::string DateTo;       // date_to
  std::int64_t Page = 0;     // page
  std::int64_t PerPage = 0;  // per_page
  std::string Sort;          // sort

  // Page below 1 becomes 1; PerPage below 1 becomes 20, above 100 becomes 100.
  void Validate();
  // Offset of the page's first hit: (Page - 1) * PerPage, saturated at the
  // largest int64 instead of overflowing for absurd page numbers (the backend
  // then refuses the offset and the page comes back empty).
  std::int64_t From() const;
};

struct SearchHit {
  std::string Index;
  std::string ID;
  double Score = 0;
  std::optional<boost::json::object> Source;  // nullopt is written as null
};

struct SearchResponse {
  std::vector<SearchHit> Results;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
  std::int64_t TotalPages = 0;
};

struct GlobalSearchResponse {
  std::optional<SearchResponse> Messages;  // nullopt is written as null
  std::optional<SearchResponse> Files;
  std::optional<SearchResponse> Users;
  std::optional<SearchResponse> Channels;
};

struct SuggestionResponse {
  std::vector<std::string> Suggestions;
};

struct IndexRequest {
  std::string Index;                            // required
  std::string ID;                               // required
  std::optional<boost::json::object> Document;  // required: present and not null
};

struct BulkIndexRequest {
  // required, 1 to 100 entries; the entries' own rules are not applied.
  std::optional<std::vector<IndexRequest>> Documents;
};

struct BulkIndexResponse {
  std::int64_t Indexed = 0;
  std::int64_t Failed = 0;
  std::vector<std::string> Errors;  // left out of the JSON when empty
};

struct ReindexRequest {
  std::string Index;  // required
};

// JSON writing, with the writer's rules (internal/json/writer.h).
void writeJson(std::string& out, const SearchHit& v);
void writeJson(std::string& out, const SearchResponse& v);
void writeJson(std::string& out, const GlobalSearchResponse& v);
void writeJson(std::string& out, const SuggestionResponse& v);
void writeJson(std::string& out, const BulkIndexResponse& v);

// Reads back a page written by writeJson (a cached value). nullopt unless the
// text is a JSON object of exactly that shape.
std::optional<SearchResponse> decodeSearchResponse(std::string_view text);

template <class T>
std::string toJson(const T& v) {
  std::string out;
  writeJson(out, v);
  return out;
}

}  // namespace search::models
