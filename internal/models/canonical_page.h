#pragma once

#include <string_view>

namespace search::models {

// True when `text` is, byte for byte, what writeJson produces for the page it
// encodes: the exact record shape, canonical numbers and escapes, object keys
// in ascending order. Such a cached page can be answered as it is stored,
// without decoding and re-encoding it. Anything else (a value written by
// something else, or that the decoder would read differently) is false and
// takes the slow path.
bool isCanonicalPage(std::string_view text);

}  // namespace search::models
