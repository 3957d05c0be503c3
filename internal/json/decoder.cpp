#include "internal/json/decoder.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace search::json {
namespace {

namespace bj = boost::json;

// Deeper bodies are refused; it also bounds the recursion of whatever later
// walks, copies or destroys the trees built here.
constexpr std::size_t kMaxDepth = 1000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------
// Decoding: one JSON value into a tree

// Builds the tree for boost::json's push parser on a value_stack, which
// makes each object and array once, at its full size. Every number becomes a
// double, converted from its text so that it is correctly rounded; a later
// duplicate key replaces the earlier one.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  TreeBuilder() { stack_.reset(); }

  bj::value release() { return stack_.release(); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    return number(static_cast<double>(i), s, ec);
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code& ec) {
    return number(static_cast<double>(u), s, ec);
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) { return number(d, s, ec); }
  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The parser's own double can be off in the last bit and its integers lose
  // the sign of -0, so the value is taken from the text. `approx` only tells
  // an overflow from an underflow.
  bool number(double approx, bj::string_view s, bj::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (std::fabs(approx) >= 1) {
        ec = bj::error::exponent_overflow;
        return false;
      }
      d = text.front() == '-' ? -0.0 : 0.0;
    }
    number_.clear();
    stack_.push_double(d);
    return true;
  }

  bj::value_stack stack_;
  std::string number_;  // a number split across parts
};

// A byte of input in single quotes, escaped where it is not printable ASCII.
std::string quoteChar(char ch) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'': return R"('\'')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    case '\b': return R"('\b')";
    case '\f': return R"('\f')";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', ch, '\''};
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xf], '\''};
}

// The parser reports only that the syntax is wrong, not where or why. This
// scanner walks the same grammar to find the first offending byte and what was
// expected there. "" when the value is well formed; nullopt when the input
// ends inside it.
std::optional<std::string> describeSyntaxError(std::string_view s) {
  enum class Expect { Value, ValueOrArrayEnd, KeyOrObjectEnd, Key, Colon, ObjectNext, ArrayNext };
  std::vector<char> containers;  // '{' or '['
  Expect expect = Expect::Value;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto invalid = [&s](std::size_t at, std::string_view context) {
    return "invalid character " + quoteChar(s[at]) + " " + std::string(context);
  };
  // After a complete value: true when it was the top-level one.
  auto valueDone = [&] {
    if (containers.empty()) return true;
    expect = containers.back() == '{' ? Expect::ObjectNext : Expect::ArrayNext;
    return false;
  };
  auto closeContainer = [&] {
    ++i;
    containers.pop_back();
    return valueDone();
  };

  // Each returns an error text, "" when the token is well formed (i then past
  // it), or nullopt when the input ends inside it.
  auto scanString = [&]() -> std::optional<std::string> {
    for (++i; i < n; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return "";
      }
      if (c < 0x20) return invalid(i, "in string literal");
      if (c != '\\') continue;
      if (++i == n) return std::nullopt;
      if (s[i] == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i == n) return std::nullopt;
          if (hexValue(s[i]) < 0) return invalid(i, "in \\u hexadecimal character escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
        return invalid(i, "in string escape code");
      }
    }
    return std::nullopt;
  };
  auto isDigit = [&s](std::size_t at) { return s[at] >= '0' && s[at] <= '9'; };
  auto scanNumber = [&]() -> std::optional<std::string> {
    if (s[i] == '-') ++i;
    if (i == n) return std::nullopt;
    if (!isDigit(i)) return invalid(i, "in numeric literal");
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < n && isDigit(i)) ++i;
    }
    if (i < n && s[i] == '.') {
      if (++i == n) return std::nullopt;
      if (!isDigit(i)) return invalid(i, "after decimal point in numeric literal");
      while (i < n && isDigit(i)) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      if (++i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i == n) return std::nullopt;
      if (!isDigit(i)) return invalid(i, "in exponent of numeric literal");
      while (i < n && isDigit(i)) ++i;
    }
    return "";
  };
  auto scanLiteral = [&](std::string_view word) -> std::optional<std::string> {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (++i == n) return std::nullopt;
      if (s[i] != word[k]) {
        return invalid(
            i, "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
      }
    }
    ++i;
    return "";
  };

  while (true) {
    while (i < n && isJsonSpace(s[i])) ++i;
    if (i == n) return std::nullopt;
    char c = s[i];
    switch (expect) {
      case Expect::ValueOrArrayEnd:
      case Expect::Value: {
        if (c == ']' && expect == Expect::ValueOrArrayEnd) {
          if (closeContainer()) return "";
          continue;
        }
        if (c == '{' || c == '[') {
          containers.push_back(c);
          expect = c == '{' ? Expect::KeyOrObjectEnd : Expect::ValueOrArrayEnd;
          ++i;
          continue;
        }
        std::optional<std::string> fault;
        if (c == '"') {
          fault = scanString();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          fault = scanNumber();
        } else if (c == 't') {
          fault = scanLiteral("true");
        } else if (c == 'f') {
          fault = scanLiteral("false");
        } else if (c == 'n') {
          fault = scanLiteral("null");
        } else {
          return invalid(i, "looking for beginning of value");
        }
        if (!fault || !fault->empty()) return fault;
        if (valueDone()) return "";  // the rest is not read
        continue;
      }
      case Expect::KeyOrObjectEnd:
      case Expect::Key: {
        if (c == '}' && expect == Expect::KeyOrObjectEnd) {
          if (closeContainer()) return "";
          continue;
        }
        if (c != '"') return invalid(i, "looking for beginning of object key string");
        auto fault = scanString();
        if (!fault || !fault->empty()) return fault;
        expect = Expect::Colon;
        continue;
      }
      case Expect::Colon:
        if (c != ':') return invalid(i, "after object key");
        ++i;
        expect = Expect::Value;
        continue;
      case Expect::ObjectNext:
      case Expect::ArrayNext: {
        bool inObject = expect == Expect::ObjectNext;
        if (c == ',') {
          ++i;
          expect = inObject ? Expect::Key : Expect::Value;
          continue;
        }
        if (c != (inObject ? '}' : ']')) {
          return invalid(i, inObject ? "after object key:value pair" : "after array element");
        }
        if (closeContainer()) return "";
        continue;
      }
    }
  }
}

std::string decodeErrorText(const bj::error_code& ec, std::string_view body) {
  if (ec == bj::error::incomplete) return "unexpected EOF";
  if (ec == bj::error::too_deep) return "exceeded max depth";
  if (ec == bj::error::exponent_overflow) return "json: number out of range";
  // The parser calls some truncated numbers ("1.") a syntax error.
  auto text = describeSyntaxError(body);
  if (!text) return "unexpected EOF";
  if (!text->empty()) return *text;
  return "invalid JSON: " + ec.message();  // the two grammars disagree
}

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned code = 0;
  for (char h : s.substr(at, 4)) {
    int d = hexValue(h);
    if (d < 0) return std::nullopt;
    code = code * 16 + static_cast<unsigned>(d);
  }
  return code;
}

// Clients that cut a string inside a surrogate pair send a lone \uD800-\uDFFF
// escape. It is read as U+FFFD rather than refusing the body, but the parser
// refuses it, so such escapes are rewritten to \ufffd (the same length, so
// offsets do not move). nullopt when there is none.
std::optional<std::string> replaceUnpairedSurrogates(std::string_view body) {
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 == body.size()) continue;
    auto code = body[i + 1] == 'u' ? hex4(body, i + 2) : std::nullopt;
    if (!code) {
      ++i;  // a two-character escape, or a malformed one the parser reports
      continue;
    }
    if (*code < 0xd800 || *code > 0xdfff) {
      i += 5;
      continue;
    }
    if (*code <= 0xdbff && body.substr(i + 6, 2) == "\\u") {
      auto low = hex4(body, i + 8);
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        i += 11;
        continue;
      }
    }
    if (!out) out.emplace(body);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

// Parses the first JSON value of `text` into `out`; `consumed` receives how
// many bytes it took.
bj::error_code parseFirstValue(std::string_view text, bj::value& out, std::size_t& consumed) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // kept as bytes; the JSON writer replaces them
  bj::basic_parser<TreeBuilder> parser(options);
  bj::error_code ec;
  consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec) out = parser.handler().release();
  return ec;
}

}  // namespace

Result<bj::value> decodeFirstValue(std::string_view body, std::size_t* consumed) {
  if (std::all_of(body.begin(), body.end(), isJsonSpace)) return Error{"EOF"};

  bj::value root;
  std::size_t used = 0;
  bj::error_code ec = parseFirstValue(body, root, used);
  if (ec) {
    auto repaired = replaceUnpairedSurrogates(body);
    if (!repaired) return Error{decodeErrorText(ec, body)};
    ec = parseFirstValue(*repaired, root, used);
    if (ec) return Error{decodeErrorText(ec, *repaired)};
  }
  if (consumed) *consumed = used;
  return root;
}

Result<bj::value> decodeWhole(std::string_view text) {
  std::size_t used = 0;
  auto root = decodeFirstValue(text, &used);
  if (!root) return root;
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!isJsonSpace(text[i]))
      return Error{"invalid character " + quoteChar(text[i]) + " after top-level value"};
  }
  return root;
}

}  // namespace search::json
