#pragma once

#include "internal/core/result.h"

#include <string>

namespace search::config {

// The service's settings, read once from the environment at start-up.
struct Config {
  std::string Port;
  std::string Environment;
  std::string ElasticsearchURL;
  std::string RedisHost;
  std::string RedisPort;
  std::string RedisPassword;
  std::string JWTSecret;
};

// The value of the environment variable `key`, or `def` when it is unset or
// empty. Blanks are kept: only the empty text counts as unset.
std::string getEnv(const char* key, const std::string& def);

// Reads the seven settings. Fails only when JWT_SECRET is empty or unset.
Result<Config> Load();

}  // namespace search::config
