/*
 * Turns every integer in a JSON tree into a double, and reads any numeric value as a double
 * without changing the tree.
 */
#include "internal/json/numbers.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

namespace search::json {

void numbersToDoubles(boost::json::value& root) {
  // Uses an explicit stack of pointers instead of recursion. The pointers stay valid because only
  // scalars are overwritten in place and no container is resized.
  std::vector<boost::json::value*> pending{&root};
  while (!pending.empty()) {
    boost::json::value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case boost::json::kind::int64: *v = static_cast<double>(v->get_int64()); break;
      case boost::json::kind::uint64: *v = static_cast<double>(v->get_uint64()); break;
      case boost::json::kind::array:
        for (auto& e : v->get_array()) pending.push_back(&e);
        break;
      case boost::json::kind::object:
        for (auto& kv : v->get_object()) pending.push_back(&kv.value());
        break;
      default: break;
    }
  }
}

std::optional<double> numberOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    // Integers beyond 2^53 are rounded here as well.
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    default: return std::nullopt;
  }
}

}  // namespace search::json
