#pragma once

#include <boost/json/value.hpp>

#include <optional>

namespace search::json {

// Every number inside `v` becomes a double: free-form documents do not tell
// integers from decimals (2^53 + 1 becomes 2^53). Iterative, so depth is not
// limited by the stack.
void numbersToDoubles(boost::json::value& v);

// The value of a JSON number of any representation; nullopt for non-numbers.
std::optional<double> numberOf(const boost::json::value& v);

}  // namespace search::json
