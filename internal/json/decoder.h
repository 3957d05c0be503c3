#pragma once

#include "internal/core/result.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

// Decoding JSON from outside (request bodies, backend replies, cached pages).
// Every number becomes a correctly rounded double, nesting deeper than 1000
// levels is refused, invalid UTF-8 is kept as bytes (the writer replaces it)
// and a lone surrogate escape reads as U+FFFD. Errors: "EOF" for blank input,
// "unexpected EOF" for a truncated value, else a syntax error text that
// quotes the one offending character.
namespace search::json {

// The first JSON value of `text`; what follows it is not read. `consumed`
// receives the number of bytes the value took.
Result<boost::json::value> decodeFirstValue(std::string_view text,
                                            std::size_t* consumed = nullptr);

// The whole text as one JSON value: anything but whitespace after it fails.
Result<boost::json::value> decodeWhole(std::string_view text);

}  // namespace search::json
