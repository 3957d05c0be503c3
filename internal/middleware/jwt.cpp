/*
 * Verifies HMAC-signed compact JWTs and signs HS256 ones for tooling. checkToken splits the token
 * at its two dots and strictly decodes the three base64url parts. It parses the header and claims
 * as JSON objects, picks the digest from the header's alg, and compares a MAC over header and
 * claims with the signature in constant time before reading exp, nbf and sub. checkTime then
 * applies the time claims, and verifyToken chains the two. Per-thread HMAC contexts and JSON
 * parsers keep their state between calls, so each is used only by its own thread.
 */
#include "internal/middleware/jwt.h"

#include <boost/json/parser.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace search::middleware {
namespace {

// Real tokens are a few hundred bytes; this bounds the work done for garbage.
constexpr std::size_t kMaxTokenLength = 16 * 1024;

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  // Every byte outside the 64-character base64url alphabet maps to -1, which base64UrlDecode
  // rejects.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// Unpadded base64url, strictly: no "=", no other characters, no impossible
// length, and the unused low bits of the last character must be zero.
bool base64UrlDecode(std::string_view in, std::string& out) {
  // Each character carries 6 bits, so a length of 4n+1 leaves 6 bits, too few for a byte; lengths
  // of 4n+2 and 4n+3 yield one and two final bytes.
  if (in.size() % 4 == 1) return false;
  out.clear();
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = kDecode[c];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // bits is what is left after the last whole byte: 0, 2 or 4. Two trailing characters give 12
  // bits, one byte and 4 spare bits, which must be zero so that each byte string has only one
  // accepted encoding.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string base64UrlEncode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The last partial group is padded with zero bits on the right and no '=' is added, matching
  // what base64UrlDecode accepts.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Index of the digest for an allowed "alg"; -1 for "none", public-key
// algorithms and anything else.
int hmacDigest(std::string_view alg) {
  if (alg == "HS256") return 0;
  if (alg == "HS384") return 1;
  if (alg == "HS512") return 2;
  return -1;
}

// HMAC with a keyed context kept per thread and digest: fetching the
// algorithm and setting the key on every request costs more than the MAC.
class HmacContexts {
 public:
  HmacContexts() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {}
  ~HmacContexts() {
    for (auto* ctx : ctx_) EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac_);
  }
  HmacContexts(const HmacContexts&) = delete;
  HmacContexts& operator=(const HmacContexts&) = delete;

  bool compute(int digest, std::string_view key, std::string_view data, unsigned char* out,
               std::size_t& outLen) {
    static constexpr const char* kNames[] = {"SHA256", "SHA384", "SHA512"};
    if (mac_ == nullptr) return false;
    // A reference into the array, so creating or freeing a context below updates the cached slot
    // itself.
    EVP_MAC_CTX*& ctx = ctx_[digest];
    bool ok;
    if (ctx != nullptr && keys_[digest] == key) {
      // Reinitialising with a null key keeps the key set earlier and only resets the MAC state.
      ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;  // same key again
    } else {
      EVP_MAC_CTX_free(ctx);
      ctx = EVP_MAC_CTX_new(mac_);
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(kNames[digest]), 0),
          OSSL_PARAM_construct_end()};
      ok = ctx != nullptr && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                          key.size(), params) == 1;
      // A failed setup clears both the key and the context slot, so the next call builds a fresh
      // context instead of reusing a broken one.
      keys_[digest] = ok ? std::string(key) : std::string();
      if (!ok) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    return ok &&
           EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
               1 &&
           EVP_MAC_final(ctx, out, &outLen, EVP_MAX_MD_SIZE) == 1;
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_[3] = {nullptr, nullptr, nullptr};
  std::string keys_[3];
};

bool parseObject(std::string_view text, boost::json::object& out) {
  // Two small objects per request: one parser per thread, reset each time,
  // keeps its buffers instead of allocating them again.
  thread_local boost::json::parser p({}, [] {
    boost::json::parse_options opts;
    opts.max_depth = 64;
    return opts;
  }());
  // reset drops the previous document while the parser keeps its memory; write parses the whole
  // text and fails on trailing bytes or an incomplete value.
  p.reset();
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return false;
  auto v = p.release();
  if (!v.is_object()) return false;
  out = std::move(v.as_object());
  return true;
}

// A time claim: absent or 0 → no constraint (nullopt with ok = true);
// anything but a number → not ok.
bool timeClaim(const boost::json::object& claims, std::string_view name, bool& present,
               double& seconds) {
  present = false;
  const auto* v = claims.if_contains(name);
  if (v == nullptr) return true;
  double d;
  if (v->is_double()) {
    d = v->get_double();
  } else if (v->is_int64()) {
    d = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    d = static_cast<double>(v->get_uint64());
  } else {
    return false;
  }
  // Zero is treated like an absent claim; other values lose any fraction, so 1700.9 becomes 1700.
  if (d == 0) return true;
  present = true;
  seconds = std::trunc(d);
  return true;
}

Error invalid(std::string why) { return Error{std::move(why)}; }

}  // namespace

Result<TokenClaims> checkToken(std::string_view token, std::string_view key) {
  // Checked before any decoding, so oversized input costs only a length check.
  if (token.size() > kMaxTokenLength) return invalid("token too long");
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return invalid("not three parts");
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return invalid("not three parts");
  }
  std::string_view headerPart = token.substr(0, dot1);
  std::string_view claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signaturePart = token.substr(dot2 + 1);

  std::string headerJson, claimsJson, signature;
  if (!base64UrlDecode(headerPart, headerJson) || !base64UrlDecode(claimsPart, claimsJson) ||
      !base64UrlDecode(signaturePart, signature)) {
    return invalid("bad base64url");
  }
  boost::json::object header, claims;
  // The algorithm is read only after both parts have parsed, and anything but HS256, HS384 or
  // HS512 is refused before any MAC is computed.
  if (!parseObject(headerJson, header)) return invalid("header is not a JSON object");
  if (!parseObject(claimsJson, claims)) return invalid("claims are not a JSON object");

  const auto* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return invalid("no alg");
  const int digest = hmacDigest(alg->get_string());
  if (digest < 0) return invalid("algorithm not allowed");

  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLen = 0;
  thread_local HmacContexts contexts;
  // The MAC covers the header and claims parts exactly as sent, the dot between them included, up
  // to the second dot.
  if (!contexts.compute(digest, key, token.substr(0, dot2), mac, macLen)) {
    return invalid("hmac failed");
  }
  // The length check comes first because CRYPTO_memcmp compares a fixed count; the comparison
  // itself takes the same time wherever the bytes differ.
  if (signature.size() != macLen || CRYPTO_memcmp(signature.data(), mac, macLen) != 0) {
    return invalid("signature mismatch");
  }

  TokenClaims out;
  bool present = false;
  double seconds = 0;
  if (!timeClaim(claims, "exp", present, seconds)) return invalid("exp is not a number");
  if (present) out.expires = seconds;
  if (!timeClaim(claims, "nbf", present, seconds)) return invalid("nbf is not a number");
  if (present) out.notBefore = seconds;

  if (const auto* sub = claims.if_contains("sub")) {
    // Claims are read with numbers as doubles, like every decoded tree.
    if (sub->is_int64()) {
      out.subject = static_cast<double>(sub->get_int64());
    } else if (sub->is_uint64()) {
      out.subject = static_cast<double>(sub->get_uint64());
    } else {
      out.subject = *sub;
    }
  }
  return out;
}

Result<boost::json::value> checkTime(const TokenClaims& claims, std::time_t now) {
  const double nowSeconds = static_cast<double>(now);
  // Expiry is exclusive: with exp 1000, now 999 passes and now 1000 is already expired, while nbf
  // 1000 admits now 1000.
  if (claims.expires && !(nowSeconds < *claims.expires)) return invalid("token expired");
  if (claims.notBefore && nowSeconds < *claims.notBefore) return invalid("token not valid yet");
  return claims.subject;
}

Result<boost::json::value> verifyToken(std::string_view token, std::string_view key,
                                       std::time_t now) {
  auto claims = checkToken(token, key);
  // Errors from checkToken pass through unchanged; the time checks run only on a token whose
  // signature held.
  if (!claims) return claims.error();
  return checkTime(claims.value(), now);
}

std::string signHs256(std::string_view claimsJson, std::string_view key) {
  // The header is fixed, so the resulting token always names HS256 whatever the claims text
  // contains.
  std::string input =
      base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64UrlEncode(claimsJson);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen);
  return input + "." +
         base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace search::middleware
