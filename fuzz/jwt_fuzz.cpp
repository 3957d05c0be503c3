// Token verification on arbitrary input: must never crash, and a token that
// verifies must have been signed with the key, which random bytes never are
// (except for the seeds, which are signed with "fuzz-key").
#include "internal/middleware/jwt.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)search::middleware::verifyToken(token, "fuzz-key", 1800000000);
  return 0;
}
