#pragma once

#include "internal/models/search.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

namespace search::service {

// What tells the four collections apart.
struct Collection {
  std::string_view index;
  std::string_view tag;  // first field of its cache keys
  boost::json::object (*mustClause)(const std::string& query);
  // Appends the collection's own term filters behind the shared ones.
  void (*extraFilters)(const models::SearchParams& params, boost::json::array& filters);
};

extern const Collection kMessages;
extern const Collection kFiles;
extern const Collection kUsers;
extern const Collection kChannels;

// The collection whose index is `index`, if any.
const Collection* collectionOfIndex(std::string_view index);

}  // namespace search::service
