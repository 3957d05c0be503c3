/*
 * Parses a raw URL query string into ordered, decoded pairs, then binds the search parameters from
 * them. QueryValues::parse splits the string and percent-decodes each pair, skipping any it cannot
 * decode. bindSearchParams looks up each known key by its first occurrence, copies the text fields
 * and parses the page numbers as strict int64. It stops at the first number that does not parse,
 * with an error quoting that text escaped to one line.
 */
#include "internal/http/query_binding.h"

#include <cstdint>
#include <limits>

namespace search::http {
namespace {

// Returns -1 for a non-hex character, so the caller can test both digits with one check.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one key or value, "+" read as a space; nullopt when a "%"
// is not followed by two hex digits.
std::optional<std::string> decodeComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Two characters must follow the '%'. For 'a%4' (size 3, i = 1), i + 2 = 3 reaches the size,
      // so the escape is truncated and fails.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hexDigit(in[i + 1]);
      int lo = hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // '%41' gives 4*16+1 = 65, which is 'A'. '%2B' pushes a literal '+', because only a raw '+'
      // becomes a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

// The value in double quotes, with quotes, backslashes and control bytes
// escaped so that the error text stays one unambiguous line. Other bytes are
// kept: the JSON writer replaces whatever is not UTF-8 on the way out.
std::string quoted(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \xHH; byte 0x01, for example, is written as \x01.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Strict base-10 int64: an optional sign, then digits only. The empty string
// reads as 0. Scanned left to right; the first problem decides the error.
Result<std::int64_t> parseInt64(std::string_view text) {
  // An empty value is 0 rather than an error, so '?page=' binds page 0.
  if (text.empty()) return std::int64_t{0};
  auto fail = [text](const char* why) {
    return Error{"parsing " + quoted(text) + ": " + why};
  };
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A sign alone, '+' or '-', is invalid syntax.
  if (digits.empty()) return fail("invalid syntax");
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // The magnitude accumulates in uint64. An overflow ends the scan, so '99999999999999999999x'
    // reports out of range before its 'x' is seen.
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude)) {
      return fail("value out of range");
    }
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: '-9223372036854775808' has magnitude kMax+1 and is
  // accepted, while '9223372036854775808' is out of range.
  if (magnitude > kMax + (negative ? 1 : 0)) return fail("value out of range");
  // The subtraction is done in unsigned arithmetic, so kMax+1 comes out as the int64 minimum and
  // no signed value overflows.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

QueryValues QueryValues::parse(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Pairs holding ';' are dropped whole, so 'a=1;b=2' yields nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // Without '=', the whole pair is the key and the value is empty: 'flag' gives ('flag', '').
    auto key = decodeComponent(pair.substr(0, eq));
    // A bad escape in either half drops only this pair; the pairs after it are still read.
    if (!key) continue;
    auto value = decodeComponent(eq == std::string_view::npos ? std::string_view{}
                                                              : pair.substr(eq + 1));
    if (!value) continue;
    values.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::optional<std::string_view> QueryValues::first(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // This is a linear scan in order of appearance, so a repeated key yields the value it had
    // first.
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

Status bindSearchParams(const QueryValues& query, models::SearchParams& out) {
  auto text = [&query](std::string_view key, std::string& field, std::string_view absent = {}) {
    // value_or gives either a view into the query's pairs or the default; the assignment copies it
    // into the field.
    field = query.first(key).value_or(absent);
  };
  auto number = [&query](std::string_view key, std::int64_t& field,
                         std::int64_t absent) -> std::optional<Error> {
    auto raw = query.first(key);
    if (!raw) {
      field = absent;
      return std::nullopt;
    }
    auto parsed = parseInt64(*raw);
    if (!parsed) return parsed.error();
    field = parsed.value();
    return std::nullopt;
  };

  text("q", out.Query);
  text("workspace_id", out.WorkspaceID);
  text("channel_id", out.ChannelID);
  text("user_id", out.UserID);
  text("type", out.FileType);
  text("date_from", out.DateFrom);
  text("date_to", out.DateTo);
  // page is read before per_page, so a bad page is the error returned even when per_page is also
  // bad. The text fields bound so far stay set, and Sort is left unassigned.
  if (auto err = number("page", out.Page, 1)) return *err;
  if (auto err = number("per_page", out.PerPage, 20)) return *err;
  text("sort", out.Sort, "relevance");
  return Ok{};
}

}  // namespace search::http
