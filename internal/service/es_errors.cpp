/*
 * Turns an Elasticsearch error status and reply into one line of text.
 */
#include "internal/service/es_errors.h"

#include "internal/service/response_parser.h"

namespace search::service {

std::string errorStatusText(unsigned status, const boost::json::object& reply) {
  std::string text = "status " + std::to_string(status);
  const auto* error = reply.if_contains("error");
  if (error == nullptr) return text;
  if (error->is_string()) return text + ": " + std::string(error->get_string());
  if (!error->is_object()) return text;
  const auto& e = error->get_object();
  // An object error adds its type, then its reason, each only when it is a string. For example,
  // status 400 with type x and reason y gives status 400: x: y.
  for (const char* member : {"type", "reason"}) {
    const auto* v = e.if_contains(member);
    if (v != nullptr && v->is_string()) text += ": " + std::string(v->get_string());
  }
  return text;
}

std::string errorStatusText(unsigned status, std::string_view body) {
  // A body that does not decode becomes an empty object, which gives just the status part.
  return errorStatusText(status, decodeReply(body));
}

}  // namespace search::service
