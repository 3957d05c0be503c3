#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace search::service {

// "status 400: mapper_parsing_exception: failed to parse field [x]" from an
// Elasticsearch error reply (or its bulk item), as far as the reply tells.
std::string errorStatusText(unsigned status, const boost::json::object& reply);
std::string errorStatusText(unsigned status, std::string_view body);

inline bool isSuccess(unsigned status) { return status >= 200 && status < 300; }

}  // namespace search::service
