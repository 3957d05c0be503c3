#include "internal/middleware/jwt.h"

#include <boost/json/parser.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// Unpadded base64url, strictly: no "=", no other characters, no impossible
// length, and the unused low bits of the last character must be zero.
bool base64UrlDecode(std::string_view in, std::string& out) {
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
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;  // "none", public-key algorithms and anything else
}

bool parseObject(std::string_view text, boost::json::object& out) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::parser p({}, opts);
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
  if (d == 0) return true;
  present = true;
  seconds = std::trunc(d);
  return true;
}

Error invalid(std::string why) { return Error{std::move(why)}; }

}  // namespace

Result<boost::json::value> verifyToken(std::string_view token, std::string_view key,
                                       std::time_t now) {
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
  if (!parseObject(headerJson, header)) return invalid("header is not a JSON object");
  if (!parseObject(claimsJson, claims)) return invalid("claims are not a JSON object");

  const auto* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return invalid("no alg");
  const EVP_MD* md = hmacDigest(alg->get_string());
  if (md == nullptr) return invalid("algorithm not allowed");

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  std::string_view signingInput = token.substr(0, dot2);
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLen) == nullptr) {
    return invalid("hmac failed");
  }
  if (signature.size() != macLen || CRYPTO_memcmp(signature.data(), mac, macLen) != 0) {
    return invalid("signature mismatch");
  }

  const double nowSeconds = static_cast<double>(now);
  bool present = false;
  double seconds = 0;
  if (!timeClaim(claims, "exp", present, seconds)) return invalid("exp is not a number");
  if (present && !(nowSeconds < seconds)) return invalid("token expired");
  if (!timeClaim(claims, "nbf", present, seconds)) return invalid("nbf is not a number");
  if (present && nowSeconds < seconds) return invalid("token not valid yet");

  if (const auto* sub = claims.if_contains("sub")) {
    // Claims are read with numbers as doubles, like every decoded tree.
    if (sub->is_int64()) return boost::json::value(static_cast<double>(sub->get_int64()));
    if (sub->is_uint64()) return boost::json::value(static_cast<double>(sub->get_uint64()));
    return boost::json::value(*sub);
  }
  return boost::json::value(nullptr);
}

std::string signHs256(std::string_view claimsJson, std::string_view key) {
  std::string input = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      base64UrlEncode(claimsJson);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen);
  return input + "." +
         base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace search::middleware
