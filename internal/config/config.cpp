/*
 * Reads the service settings from environment variables, each with a default, and refuses to start
 * without a JWT secret.
 */
#include "internal/config/config.h"

#include <cstdlib>

namespace search::config {

std::string getEnv(const char* key, const std::string& def) {
  const char* v = std::getenv(key);
  // A set but empty variable counts as unset, so PORT="" gives "5006".
  if (v == nullptr || *v == '\0') return def;
  return v;
}

Result<Config> Load() {
  Config c;
  c.Port = getEnv("PORT", "5006");
  c.Environment = getEnv("ENVIRONMENT", "development");
  c.ElasticsearchURL = getEnv("ELASTICSEARCH_URL", "http://localhost:9200");
  c.RedisHost = getEnv("REDIS_HOST", "localhost");
  c.RedisPort = getEnv("REDIS_PORT", "6379");
  c.RedisPassword = getEnv("REDIS_PASSWORD", "");
  c.JWTSecret = getEnv("JWT_SECRET", "");
  // The default is empty, so an unset secret fails here.
  if (c.JWTSecret.empty()) {
    return Error{"JWT_SECRET environment variable is required"};
  }
  return c;
}

}  // namespace search::config
