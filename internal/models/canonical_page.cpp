#include "internal/models/canonical_page.h"

#include "internal/json/plain_run.h"
#include "internal/json/writer.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace search::models {
namespace {

// Stays well inside the decoder's own depth limit, so that whatever passes
// here also decodes.
constexpr int kMaxSourceDepth = 500;
constexpr std::int64_t kMaxExactInt = 9007199254740992;  // 2^53: counts read back as doubles

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the writer emits
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }

  bool literal(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  bool literal(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string exactly as writeString emits it. `raw` receives the bytes
  // between the quotes. When `decoded` is given and the string holds an
  // escape, `decoded` receives the decoded text and `escaped` is set (keys
  // without escapes are compared by their raw bytes, which is the same).
  bool string(std::string_view* raw = nullptr, std::string* decoded = nullptr,
              bool* escaped = nullptr) {
    if (!literal('"')) return false;
    const std::size_t start = i_;
    bool decoding = false;
    for (;;) {
      const std::size_t run = i_;
      i_ += json::plainRun(s_.data() + i_, s_.size() - i_);
      if (decoding) decoded->append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (raw) *raw = s_.substr(start, i_ - start);
        if (escaped) *escaped = decoding;
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (decoded && !decoding) {
          decoded->assign(s_.substr(start, i_ - start));
          decoding = true;
        }
        if (!escape(decoding ? decoded : nullptr)) return false;
        continue;
      }
      if (c < 0x80) return false;  // controls, '<', '>', '&'
      std::size_t len = utf8Length();
      if (len == 0) return false;
      if (decoding) decoded->append(s_.substr(i_, len));
      i_ += len;
    }
  }

  // An int64 as writeInt emits it, within the range that reads back exactly.
  bool integer() {
    std::size_t start = i_;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
    if (ec != std::errc()) return false;
    i_ = static_cast<std::size_t>(p - s_.data());
    if (v > kMaxExactInt || v < -kMaxExactInt) return false;
    std::string canonical;
    json::writeInt(canonical, v);
    return s_.substr(start, i_ - start) == canonical;
  }

  // A double as writeDouble emits it.
  bool number() {
    if (plainDecimal()) return true;
    std::size_t start = i_;
    while (i_ < s_.size() &&
           (isDigit(s_[i_]) || s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e')) {
      ++i_;
    }
    std::string_view token = s_.substr(start, i_ - start);
    if (token.empty()) return false;
    double d = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec != std::errc() || p != token.data() + token.size()) return false;
    std::string canonical;
    json::writeDouble(canonical, d);
    return token == canonical;
  }

  // Any value of a stored document: objects with keys in strictly ascending
  // byte order, numbers as doubles.
  bool value(int depth) {
    if (depth > kMaxSourceDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': {
        ++i_;
        if (literal(']')) return true;
        for (;;) {
          if (!value(depth + 1)) return false;
          if (literal(']')) return true;
          if (!literal(',')) return false;
        }
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(int depth) {
    if (!literal('{')) return false;
    if (literal('}')) return true;
    // The previous key, as raw bytes (no escapes) or decoded text.
    std::string_view previous;
    std::string previousText, keyText;
    bool first = true;
    for (;;) {
      std::string_view raw;
      bool escaped = false;
      if (!string(&raw, &keyText, &escaped)) return false;
      std::string_view key = escaped ? std::string_view(keyText) : raw;
      if (!first && !json::keyBefore(previous, key)) return false;
      first = false;
      if (escaped) {
        previousText.swap(keyText);
        previous = previousText;
      } else {
        previous = raw;
      }
      if (!literal(':') || !value(depth + 1)) return false;
      if (literal('}')) return true;
      if (!literal(',')) return false;
    }
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // The common number forms, without converting: a plain decimal with at most
  // 15 significant digits is the shortest form of its double (any decimal of
  // 15 digits or fewer survives the trip through a double), so it is
  // canonical when it has no redundant zeros and lies where the writer uses
  // plain notation. Consumes the token only when it returns true.
  bool plainDecimal() {
    std::size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    const std::size_t intStart = j;
    while (j < s_.size() && isDigit(s_[j])) ++j;
    const std::size_t intLen = j - intStart;
    if (intLen == 0 || (intLen > 1 && s_[intStart] == '0')) return false;
    std::size_t fracLen = 0, leadingZeros = 0;
    if (j < s_.size() && s_[j] == '.') {
      const std::size_t fracStart = ++j;
      while (j < s_.size() && isDigit(s_[j])) ++j;
      fracLen = j - fracStart;
      if (fracLen == 0 || s_[j - 1] == '0') return false;
      while (leadingZeros < fracLen && s_[fracStart + leadingZeros] == '0') ++leadingZeros;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) return false;
    std::size_t significant;
    if (s_[intStart] == '0') {
      // Below 1e-6 the writer switches to exponent notation.
      if (fracLen > 0 && leadingZeros > 5) return false;
      significant = fracLen - leadingZeros;
    } else {
      significant = intLen + fracLen;
    }
    if (significant > 15) return false;
    i_ = j;
    return true;
  }

  bool escape(std::string* decoded) {
    if (i_ + 1 >= s_.size()) return false;
    char e = s_[i_ + 1];
    char shortValue = 0;
    switch (e) {
      case '"': shortValue = '"'; break;
      case '\\': shortValue = '\\'; break;
      case 'b': shortValue = '\b'; break;
      case 'f': shortValue = '\f'; break;
      case 'n': shortValue = '\n'; break;
      case 'r': shortValue = '\r'; break;
      case 't': shortValue = '\t'; break;
      default: break;
    }
    if (shortValue != 0) {
      if (decoded) decoded->push_back(shortValue);
      i_ += 2;
      return true;
    }
    if (e != 'u' || i_ + 6 > s_.size()) return false;
    unsigned code = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int h = hex(s_[i_ + k]);
      if (h < 0) return false;
      code = code * 16 + static_cast<unsigned>(h);
    }
    // Only what the writer escapes this way. U+FFFD is left out on purpose:
    // the writer escapes it only for invalid input bytes and writes a real
    // U+FFFD as UTF-8, so a page holding the escape would re-encode
    // differently.
    bool control =
        code < 0x20 && code != '\b' && code != '\f' && code != '\n' && code != '\r' && code != '\t';
    if (!control && code != '<' && code != '>' && code != '&' && code != 0x2028 && code != 0x2029) {
      return false;
    }
    if (decoded) {
      if (code < 0x80) {
        decoded->push_back(static_cast<char>(code));
      } else {
        decoded->push_back(static_cast<char>(0xe0 | (code >> 12)));
        decoded->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        decoded->push_back(static_cast<char>(0x80 | (code & 0x3f)));
      }
    }
    i_ += 6;
    return true;
  }

  // Length of a valid multi-byte UTF-8 sequence at i_ that the writer passes
  // through unescaped; 0 otherwise.
  std::size_t utf8Length() const {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = at(0);
    std::size_t len;
    unsigned code, min;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2, code = c & 0x1f, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, code = c & 0x0f, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, code = c & 0x07, min = 0x10000;
    } else {
      return 0;
    }
    if (i_ + len > s_.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
      if ((at(k) & 0xc0) != 0x80) return 0;
      code = (code << 6) | (at(k) & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    if (code == 0x2028 || code == 0x2029) return 0;
    return len;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool hit(Scanner& s) {
  if (!s.literal("{\"index\":") || !s.string() || !s.literal(",\"id\":") || !s.string() ||
      !s.literal(",\"score\":") || !s.number() || !s.literal(",\"source\":")) {
    return false;
  }
  if (!s.literal("null") && !s.object(1)) return false;
  return s.literal('}');
}

}  // namespace

bool isCanonicalPage(std::string_view text) {
  Scanner s(text);
  if (!s.literal("{\"results\":[")) return false;
  if (!s.literal(']')) {
    for (;;) {
      if (!hit(s)) return false;
      if (s.literal(']')) break;
      if (!s.literal(',')) return false;
    }
  }
  return s.literal(",\"total\":") && s.integer() && s.literal(",\"page\":") && s.integer() &&
         s.literal(",\"per_page\":") && s.integer() && s.literal(",\"total_pages\":") &&
         s.integer() && s.literal('}') && s.done();
}

}  // namespace search::models
