// Cached pages read back from Redis: arbitrary text must decode to a page or
// to nothing, and a page we wrote must read back to the same page. (The first
// write may differ from the input: invalid UTF-8 becomes \ufffd.)
#include "internal/models/canonical_page.h"
#include "internal/models/search.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto page = search::models::decodeSearchResponse(text);
  // A page answered as stored must be exactly what decoding and writing give.
  if (search::models::isCanonicalPage(text) &&
      (!page || search::models::toJson(*page) != text)) {
    std::abort();
  }
  if (!page) return 0;
  std::string written = search::models::toJson(*page);
  auto again = search::models::decodeSearchResponse(written);
  if (!again) std::abort();
  std::string rewritten = search::models::toJson(*again);
  auto third = search::models::decodeSearchResponse(rewritten);
  if (!third || search::models::toJson(*third) != rewritten) std::abort();
  return 0;
}
