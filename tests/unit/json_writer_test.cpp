#include "internal/json/writer.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using search::json::toString;
using search::json::writeDouble;
using search::json::writeString;

// Captures writeDouble's output alone, starting from an empty buffer.
std::string doubleText(double v) {
  std::string out;
  writeDouble(out, v);
  return out;
}

std::string stringText(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

TEST(JsonWriter, DoubleForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2"},
      {1.0, "1"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doubleText(c.value), c.text) << c.text;
  }
}

// The shortest text must parse back to the same double, so 0.1 prints as "0.1" yet still
// reproduces the exact bits.
TEST(JsonWriter, DoublesRoundTrip) {
  for (double v : {0.1, 2.0 / 3.0, 1e-5, 123.456e10, 4.35, 1e300, 3.0e-300}) {
    std::string t = doubleText(v);
    EXPECT_EQ(std::stod(t), v) << t;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<em>&</em>", R"("\u003cem\u003e\u0026\u003c/em\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(stringText(c.in), c.out) << c.out;
}

TEST(JsonWriter, InvalidUtf8BytesBecomeReplacementCharacters) {
  // Each byte that does not begin a complete valid sequence is replaced on its own, so a truncated
  // three-byte sequence yields two replacement characters, not one.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                    // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // truncated three-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x", R"("\ufffdx")"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringText(c.in), c.out) << c.out;
}

TEST(JsonWriter, ObjectKeysInByteOrderWithoutWhitespace) {
  auto v = boost::json::parse(R"({"b":1,"a":{"z":[1,2.5,"x"],"y":null},"B":true,"\u00e9":false,"aa":"v"})");
  // Sorting is by raw bytes at every level: "B" comes before "a", "a" before "aa", and "é", whose
  // UTF-8 starts with byte 0xC3, comes last.
  EXPECT_EQ(toString(v), R"({"B":true,"a":{"y":null,"z":[1,2.5,"x"]},"aa":"v","b":1,"é":false})");
}

TEST(JsonWriter, ErrorBody) {
  EXPECT_EQ(search::json::errorBody("Not implemented"), R"({"error":"Not implemented"})");
  EXPECT_EQ(search::json::errorBody("a<b"), R"({"error":"a\u003cb"})");
}

}  // namespace
