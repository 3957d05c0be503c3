#pragma once

#include "internal/core/result.h"

#include <boost/json/value.hpp>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace search::middleware {

// Verifies a compact JSON Web Token signed with HMAC (HS256, HS384 or HS512
// only; the token's "alg" never picks anything else) under `key`, at time
// `now`. Returns the "sub" claim as decoded (null when absent). "exp" and
// "nbf" are checked without clock skew; 0 counts as absent. The error text is
// for tests and never reaches a client.
Result<boost::json::value> verifyToken(std::string_view token, std::string_view key,
                                       std::time_t now);

// verifyToken in two steps: what a token says once its signature holds,
// and whether that is valid at `now`.
struct TokenClaims {
  boost::json::value subject;       // "sub" as decoded, null when absent
  std::optional<double> expires;    // "exp", whole seconds
  std::optional<double> notBefore;  // "nbf", whole seconds
};
Result<TokenClaims> checkToken(std::string_view token, std::string_view key);
Result<boost::json::value> checkTime(const TokenClaims& claims, std::time_t now);

// An HS256 token over `claimsJson` (a JSON object text), for the development
// token tool.
std::string signHs256(std::string_view claimsJson, std::string_view key);

}  // namespace search::middleware
