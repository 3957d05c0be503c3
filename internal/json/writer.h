#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// The one JSON writer of the service, used for answers, cache values and log
// lines, so that every byte we emit follows the same rules:
// - object keys in ascending byte order, no whitespace;
// - doubles in their shortest round-trip form, plain notation from 1e-6 up to
//   1e21 and exponent notation outside it (1e+21, 1e-7);
// - standard escapes plus \u003c \u003e \u0026 \u2028 \u2029, and every byte
//   that is not valid UTF-8 written as \ufffd.
namespace search::json {

void writeString(std::string& out, std::string_view s);
void writeInt(std::string& out, std::int64_t v);
void writeDouble(std::string& out, double v);
void writeValue(std::string& out, const boost::json::value& v);

std::string toString(const boost::json::value& v);

// The order of object keys: plain byte order. Most neighbouring keys differ
// in their first byte, which settles it without a call to memcmp.
inline bool keyBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// {"error":"<message>"}
std::string errorBody(std::string_view message);

}  // namespace search::json
