#pragma once

#include "internal/core/result.h"
#include "internal/models/search.h"

#include <boost/json/object.hpp>

#include <string_view>

// Binding of request bodies. Only the first complete JSON value of the body is
// read. Errors: "EOF" for an empty body, a syntax error text for malformed
// JSON, a wrong-kind text naming the JSON kind, the record and key and the
// expected type, or the validation lines
// "Key: 'IndexRequest.ID' Error:Field validation for 'ID' failed on the
// 'required' tag" joined by "\n". Inside free-form objects every number is a
// double.
namespace search::http {

Result<models::IndexRequest> bindIndexRequest(std::string_view body);
Result<models::BulkIndexRequest> bindBulkIndexRequest(std::string_view body);
Result<models::ReindexRequest> bindReindexRequest(std::string_view body);
// A free-form document: the top-level value must be an object; null gives an
// empty object.
Result<boost::json::object> bindDocument(std::string_view body);

}  // namespace search::http
