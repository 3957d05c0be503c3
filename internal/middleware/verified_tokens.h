#pragma once

#include "internal/core/result.h"
#include "internal/middleware/jwt.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

namespace search::middleware {

// Tokens whose signature this thread has checked already, so that a client's
// repeated token costs a lookup instead of a MAC and two JSON parses. Only
// tokens that verified are kept, with what they say; "exp" and "nbf" are
// checked against the time on every use. A token matches only whole, by a
// constant-time comparison, and only under the key it verified with. Bounded
// in bytes: when full, everything is forgotten at once. Not thread-safe: one
// per thread.
class VerifiedTokens {
 public:
  explicit VerifiedTokens(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  VerifiedTokens(const VerifiedTokens&) = delete;
  VerifiedTokens& operator=(const VerifiedTokens&) = delete;

  // What verifyToken answers for the same arguments.
  Result<boost::json::value> verify(std::string_view token, std::string_view key, std::time_t now);

  std::size_t size() const { return claims_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct ConstantTimeEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  void forgetAll();

  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::string key_;
  std::unordered_map<std::string, TokenClaims, Hash, ConstantTimeEqual> claims_;
};

}  // namespace search::middleware
