// Body binding on arbitrary bytes: it must not crash or recurse without bound;
// a failure must carry a described error; every bound document must be written
// as valid JSON that binds again to the same text.
#include "internal/http/json_binding.h"
#include "internal/json/writer.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void checkError(const search::Error& error) {
  // The parser failed where the syntax description found nothing: the two
  // disagree on the grammar.
  if (error.message.empty() || error.message.rfind("invalid JSON:", 0) == 0) std::abort();
}

void checkDocument(const boost::json::object& doc) {
  std::string written;
  search::json::writeValue(written, doc);
  boost::json::error_code ec;
  auto strict = boost::json::parse(written, ec);  // valid UTF-8, no extensions
  if (ec) std::abort();
  // Written numbers round-trip and strings are clean, so a second pass gives
  // the same value (the text may differ: \ufffd comes back unescaped).
  auto again = search::http::bindDocument(written);
  if (!again) std::abort();
  std::string rewritten;
  search::json::writeValue(rewritten, again.value());
  if (boost::json::parse(rewritten, ec) != strict || ec) std::abort();
}

void checkEntry(const search::models::IndexRequest& r) {
  if (r.Document) checkDocument(*r.Document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto r = search::http::bindIndexRequest(body)) {
    if (r->Index.empty() || r->ID.empty() || !r->Document) std::abort();
    checkEntry(r.value());
  } else {
    checkError(r.error());
  }

  if (auto r = search::http::bindBulkIndexRequest(body)) {
    if (!r->Documents || r->Documents->empty() || r->Documents->size() > 100) std::abort();
    for (const auto& entry : *r->Documents) checkEntry(entry);
  } else {
    checkError(r.error());
  }

  if (auto r = search::http::bindReindexRequest(body)) {
    if (r->Index.empty()) std::abort();
  } else {
    checkError(r.error());
  }

  if (auto r = search::http::bindDocument(body)) {
    checkDocument(r.value());
  } else {
    checkError(r.error());
  }
  return 0;
}
