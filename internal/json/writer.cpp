/*
 * Appends boost::json values as compact JSON text to a caller's string. Strings are copied in
 * plain runs found by plainRun and escaped byte by byte in between, so the output is valid UTF-8
 * with no literal '<', '>' or '&'. Doubles get their shortest round-trip digits in a fixed or
 * exponent layout. Object members are written in keyBefore order.
 */
#include "internal/json/writer.h"

#include "internal/json/plain_run.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace search::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u'};
  for (int k = 0; k < 4; ++k) buf[2 + k] = kHex[(code >> (12 - 4 * k)) & 0xf];
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above U+10FFFF
// are invalid). `code` receives the decoded code point.
std::size_t utf8Sequence(const unsigned char* s, std::size_t n, std::size_t i, unsigned& code) {
  unsigned char c = s[i];
  std::size_t len;
  unsigned min;
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms. Lead bytes
  // above 0xF4 would exceed U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    code = c & 0x1f;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    code = c & 0x0f;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    code = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xc0) != 0x80) return 0;
    code = (code << 6) | (cc & 0x3f);
  }
  // For example, E2 80 A8 decodes to 0x2028 with length 3. E0 80 80 decodes to 0, which is below
  // the 0x800 minimum, so it is rejected as overlong.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return len;
}

}  // namespace

void writeString(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // plainRun stops at the first byte that needs attention, so each long plain stretch is
    // appended in one call.
    const std::size_t run = plainRun(sv.data() + i, n - i);
    out.append(sv.data() + i, run);
    i += run;
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c); break;  // controls, <, >, &
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t len = utf8Sequence(s, n, i, code);
    if (len == 0) {
      // Each byte that starts no valid sequence becomes one U+FFFD, and decoding resumes at the
      // next byte; the bytes FF FE give two replacements.
      appendUnicodeEscape(out, 0xfffd);
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
      i += len;
    } else {
      out.append(sv.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

void writeInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for these; they never come out of a JSON parse.
    out += "null";
    return;
  }
  if (v == 0) {
    // Keeps the sign of negative zero, which the decoder preserves.
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits, then laid out by our own rules.
  char buf[40];
  // With no precision given, to_chars in scientific format yields the shortest digits that read
  // back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // e.g. "-1.2345e+02"
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // The '+' of a positive exponent is skipped before from_chars reads it.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);

  double mag = std::fabs(v);
  if (negative) out.push_back('-');
  // Outside [1e-6, 1e21) the exponent form is kept, written without leading zeros: 1e-7 becomes
  // "1e-7" and 1e21 becomes "1e+21".
  if (mag < 1e-6 || mag >= 1e21) {
    out.append(mant);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
    return;
  }

  char digits[24];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // 123.45 arrives as "1.2345e+02": digits 12345, exp 2, intLen 3, giving "123.45". 1e20 gives the
  // digit 1 followed by twenty zeros.
  if (exp >= 0) {
    auto intLen = static_cast<std::size_t>(exp) + 1;
    if (intLen >= nd) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    // 0.00012 arrives as "1.2e-04" and is written as "0.", then three zeros, then "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

void writeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: writeInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
    case boost::json::kind::string: writeString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Documents have a handful of keys: sort pointers on the stack and
      // only allocate for unusually wide objects.
      using Member = const boost::json::key_value_pair*;
      constexpr std::size_t kInline = 32;
      std::array<Member, kInline> inlineMembers;
      std::vector<Member> manyMembers;
      Member* members = inlineMembers.data();
      if (obj.size() > kInline) {
        manyMembers.resize(obj.size());
        members = manyMembers.data();
      }
      std::size_t count = 0;
      for (const auto& kv : obj) members[count++] = &kv;
      // Output order follows keyBefore rather than the object's insertion order.
      std::sort(members, members + count,
                [](Member a, Member b) { return keyBefore(a->key(), b->key()); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : std::span(members, count)) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, kv->key());
        out.push_back(':');
        writeValue(out, kv->value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string toString(const boost::json::value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

// Builds {"error":"..."}, escaping the message like any other string.
std::string errorBody(std::string_view message) {
  std::string out = "{\"error\":";
  writeString(out, message);
  out.push_back('}');
  return out;
}

}  // namespace search::json
