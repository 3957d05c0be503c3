// Query-string binding on arbitrary bytes: it must not crash, an error must be
// one of the two integer texts, and every bound string must come out of the
// JSON writer as valid JSON.
#include "internal/http/query_binding.h"
#include "internal/json/writer.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto values = search::http::QueryValues::parse(raw);
  for (const auto& [key, value] : values.pairs()) {
    // Decoding never grows a pair.
    if (key.size() + value.size() > size) std::abort();
  }

  search::models::SearchParams params;
  auto status = search::http::bindSearchParams(values, params);

  std::string out = "[";
  for (const std::string* s : {&params.Query, &params.WorkspaceID, &params.ChannelID,
                               &params.UserID, &params.FileType, &params.DateFrom,
                               &params.DateTo, &params.Sort}) {
    search::json::writeString(out, *s);
    out.push_back(',');
  }
  if (status) {
    params.Validate();
    if (params.Page < 1 || params.PerPage < 1 || params.PerPage > 100) std::abort();
    if (params.From() < 0) std::abort();
    search::json::writeInt(out, params.From());
  } else {
    const std::string& message = status.error().message;
    if (message.rfind("parsing \"", 0) != 0) std::abort();
    if (!endsWith(message, "\": invalid syntax") && !endsWith(message, "\": value out of range")) {
      std::abort();
    }
    search::json::writeString(out, message);
  }
  out.push_back(']');

  boost::json::error_code ec;
  boost::json::parse(out, ec);  // rejects invalid UTF-8 by default
  if (ec) std::abort();
  return 0;
}
