/*
 * Caches, per thread, the tokens whose signature checked out. A hit rechecks only the time claims,
 * while a miss runs the full checkToken and stores the claims if they fit.
 */
#include "internal/middleware/verified_tokens.h"

#include <openssl/crypto.h>

#include <functional>

namespace search::middleware {

namespace {

// A rough cost of one entry beyond the token's bytes.
constexpr std::size_t kEntryOverhead = 128;

}  // namespace

// Transparent, so find can take the string_view token without building a std::string.
std::size_t VerifiedTokens::Hash::operator()(std::string_view s) const {
  return std::hash<std::string_view>{}(s);
}

bool VerifiedTokens::ConstantTimeEqual::operator()(std::string_view a, std::string_view b) const {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<boost::json::value> VerifiedTokens::verify(std::string_view token, std::string_view key,
                                                  std::time_t now) {
  // Entries verified under another key must not answer for this one.
  if (key != key_) {
    forgetAll();
    key_.assign(key);
  }
  if (auto known = claims_.find(token); known != claims_.end()) {
    return checkTime(known->second, now);
  }
  auto claims = checkToken(token, key);
  if (!claims) return claims.error();
  auto answer = checkTime(claims.value(), now);
  // An expired token stays expired: not worth its room.
  const bool expired = claims->expires && !(static_cast<double>(now) < *claims->expires);
  const std::size_t size = token.size() + kEntryOverhead;
  if (!expired && size <= maxBytes_) {
    // Each entry counts its token bytes plus 128, so a 500-byte token adds 628; an entry that
    // would pass the limit empties the whole cache first.
    if (bytes_ + size > maxBytes_) forgetAll();
    claims_.emplace(std::string(token), std::move(claims).value());
    bytes_ += size;
  }
  return answer;
}

void VerifiedTokens::forgetAll() {
  claims_.clear();
  bytes_ = 0;
}

}  // namespace search::middleware
