/*
 * Builds test JWTs: base64url without padding, an HMAC signature over the encoded header and
 * claims, and a Bearer header value.
 */
#include "tests/support/tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace search::test {

std::string base64Url(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  // Each 3 bytes become 4 characters, e.g. "abc" gives "YWJj"; the index goes up to 63, where '-'
  // and '_' stand.
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  // A 1-byte tail gives 2 characters and a 2-byte tail gives 3, with no '=' padding; "ab" gives
  // "YWI".
  if (in.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
  } else if (in.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
  }
  return out;
}

std::string signedToken(std::string_view headerJson, std::string_view claimsJson,
                        std::string_view key, std::string_view alg) {
  const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                     : alg == "HS384" ? EVP_sha384()
                     : alg == "HS512" ? EVP_sha512()
                                      : nullptr;
  if (md == nullptr) throw std::invalid_argument("unsupported alg");
  // The header JSON is encoded as given, so its "alg" need not match the algorithm actually used
  // to sign.
  std::string input = base64Url(headerJson) + "." + base64Url(claimsJson);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  // The MAC is 32, 48 or 64 bytes, giving 43, 64 or 86 characters; e.g. 32 bytes is 10 groups of 3
  // plus 2, so 40 + 3.
  return input + "." + base64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::string bearerFor(std::string_view key, std::string_view sub) {
  // sub goes into the claims JSON verbatim, with no JSON escaping.
  return "Bearer " + signedToken(R"({"alg":"HS256","typ":"JWT"})",
                                 std::string(R"({"sub":")") + std::string(sub) + "\"}", key);
}

}  // namespace search::test
