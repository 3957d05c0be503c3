#pragma once

#include <string>
#include <string_view>

namespace search::test {

std::string base64Url(std::string_view bytes);

// A compact JWT with the given header and claims JSON, signed with HMAC under
// `key`; `alg` picks SHA-256, -384 or -512 ("HS256", "HS384", "HS512").
std::string signedToken(std::string_view headerJson, std::string_view claimsJson,
                        std::string_view key, std::string_view alg = "HS256");

// An HS256 token for subject `sub` without expiry.
std::string bearerFor(std::string_view key, std::string_view sub = "user-1");

}  // namespace search::test
