/*
 * Encodes the search records as compact JSON, appending to a caller's string. Each writeJson
 * writes its members in a fixed order through the key helper, which puts a comma before every
 * member but the first. Values go through the json writer's string, number and value functions.
 * Nested records reuse the narrower overloads: a global page writes up to four search pages, and a
 * search page writes each hit. Absent optionals become null, except BulkIndexResponse errors,
 * which are left out when empty.
 */
#include "internal/models/search.h"

#include "internal/json/writer.h"

#include <limits>

namespace search::models {

void SearchParams::Validate() {
  if (Page < 1) Page = 1;
  if (PerPage < 1) PerPage = 20;
  if (PerPage > 100) PerPage = 100;
}

std::int64_t SearchParams::From() const {
  std::int64_t offset = 0;
  // After Validate, Page - 1 is at least 0. For example, page 3 with 20 per page gives offset 40.
  if (__builtin_mul_overflow(Page - 1, PerPage, &offset)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return offset;
}

namespace {

// Writes the comma separator unless first, then the quoted key and colon, so key(out, "id")
// appends ,"id": to out.
void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(k);  // our own keys need no escaping
  out += "\":";
}

}  // namespace

void writeJson(std::string& out, const SearchHit& v) {
  out.push_back('{');
  key(out, "index", true);
  json::writeString(out, v.Index);
  key(out, "id");
  json::writeString(out, v.ID);
  key(out, "score");
  json::writeDouble(out, v.Score);
  key(out, "source");
  if (v.Source) {
    json::writeValue(out, *v.Source);
  } else {
    out += "null";
  }
  out.push_back('}');
}

void writeJson(std::string& out, const SearchResponse& v) {
  out += "{\"results\":[";
  for (std::size_t i = 0; i < v.Results.size(); ++i) {
    if (i) out.push_back(',');
    writeJson(out, v.Results[i]);
  }
  out.push_back(']');
  key(out, "total");
  json::writeInt(out, v.Total);
  key(out, "page");
  json::writeInt(out, v.Page);
  key(out, "per_page");
  json::writeInt(out, v.PerPage);
  key(out, "total_pages");
  json::writeInt(out, v.TotalPages);
  out.push_back('}');
}

void writeJson(std::string& out, const GlobalSearchResponse& v) {
  auto page = [&out](std::string_view k, const std::optional<SearchResponse>& p, bool first) {
    key(out, k, first);
    if (p) {
      writeJson(out, *p);
    } else {
      out += "null";
    }
  };
  out.push_back('{');
  page("messages", v.Messages, true);
  page("files", v.Files, false);
  page("users", v.Users, false);
  page("channels", v.Channels, false);
  out.push_back('}');
}

void writeJson(std::string& out, const SuggestionResponse& v) {
  out += "{\"suggestions\":[";
  for (std::size_t i = 0; i < v.Suggestions.size(); ++i) {
    if (i) out.push_back(',');
    json::writeString(out, v.Suggestions[i]);
  }
  out += "]}";
}

void writeJson(std::string& out, const BulkIndexResponse& v) {
  out.push_back('{');
  key(out, "indexed", true);
  json::writeInt(out, v.Indexed);
  key(out, "failed");
  json::writeInt(out, v.Failed);
  // An empty error list writes no errors member at all.
  if (!v.Errors.empty()) {
    key(out, "errors");
    out.push_back('[');
    for (std::size_t i = 0; i < v.Errors.size(); ++i) {
      if (i) out.push_back(',');
      json::writeString(out, v.Errors[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace search::models
