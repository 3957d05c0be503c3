#pragma once

#include "internal/core/result.h"
#include "internal/models/search.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace search::http {

// A URL query string split into key/value pairs, in order of appearance:
// split at "&", each pair at its first "=", "+" read as a space and %XX
// decoded in both key and value. Pairs holding ";" or a malformed escape are
// dropped; empty pairs are skipped.
class QueryValues {
 public:
  static QueryValues parse(std::string_view raw);

  // The first value of `key` (case-sensitive), nullopt when the key is absent.
  std::optional<std::string_view> first(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Binds the search parameters: absent keys take their defaults (page 1,
// per_page 20, sort "relevance"); a present key's first value is used even
// when empty. Integers are strict base-10 int64 with an optional sign; the
// first one that does not parse ends binding with an error that quotes it,
// e.g. `parsing "abc": invalid syntax` or `parsing "99999999999999999999":
// value out of range`.
Status bindSearchParams(const QueryValues& query, models::SearchParams& out);

}  // namespace search::http
