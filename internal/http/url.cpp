/*
 * Percent-decodes request paths and percent-encodes whole paths or single segments. Both encoders
 * share one loop: a predicate decides which bytes stay, and every other byte becomes %XX with
 * uppercase hex.
 */
#include "internal/http/url.h"

namespace search::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Returns the value of one hex digit in either case, or -1 so the caller can refuse the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Allows the unreserved characters plus the sub-delimiters, ':', '@' and '/', so the slashes of a
// whole path stay separators.
bool isPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> percentDecodePath(std::string_view raw) {
  // Without a '%' there is nothing to decode, so the loop is skipped.
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must be inside the input: a trailing "%4" fails because raw[i + 2] would be past
    // the end.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "%2f" gives hi 2 and lo 15, so the byte is 0x2F.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

std::string percentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Bytes are read as unsigned, so c >> 4 stays in 0..15; a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string encodePath(std::string_view path) { return percentEncode(path, isPathChar); }

std::string encodePathSegment(std::string_view segment) {
  // Unescaped, these would name the current or the parent directory.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return percentEncode(segment, isUnreserved);
}

}  // namespace search::http
