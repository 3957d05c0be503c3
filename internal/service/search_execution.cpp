#include "internal/http/url.h"
#include "internal/json/writer.h"
#include "internal/service/response_parser.h"
#include "internal/service/search_service.h"

#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>

#include <string>
#include <utility>

namespace search::service {

boost::asio::awaitable<Result<SearchReply>> SearchService::executeSearch(
    std::string_view index, const boost::json::object& query) const {
  if (!es) {
    // Shaped like a decoded reply (numbers as doubles), so callers need no
    // special case.
    co_return SearchReply{
        .status = 200,
        .body = boost::json::object{
            {"hits", boost::json::object{{"total", boost::json::object{{"value", 0.0}}},
                                         {"hits", boost::json::array{}}}}}};
  }
  // Both `index` and `query` belong to the caller: use them up before the
  // first suspension.
  std::string body = json::toString(query);
  std::string path = "/" + http::encodePathSegment(index) + "/_search";
  auto reply =
      co_await es->request(boost::beast::http::verb::post, std::move(path), std::move(body));
  if (!reply) co_return reply.error();
  // Error statuses carry a JSON body too; the caller decides what to make of it.
  co_return SearchReply{.status = reply->status, .body = decodeReply(reply->body)};
}

}  // namespace search::service
