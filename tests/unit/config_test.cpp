/*
 * Tests for search::config::Load, which builds the service settings from the process environment.
 * The fixture clears the seven variables Load reads before each test and restores them afterwards,
 * so every case starts from an empty environment and leaves the outer one as it found it. The
 * tests check the defaults and that an empty value counts as unset while whitespace is kept as is.
 * They also check that every variable is read and that a missing or empty JWT_SECRET makes Load
 * fail.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

using search::config::Load;

// Every variable the tests expect Load to read; SetUp and TearDown walk only this list, so a
// variable left out here would reach the tests from the surrounding environment.
const char* const kVars[] = {"PORT",       "ENVIRONMENT",    "ELASTICSEARCH_URL", "REDIS_HOST",
                             "REDIS_PORT", "REDIS_PASSWORD", "JWT_SECRET"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // The text is copied into saved_ before unsetenv, because POSIX lets the pointer getenv
      // returned be invalidated by later changes to the environment.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    // Clearing everything first means a variable that was absent before the test is absent again
    // afterwards; only the saved ones are set back.
    for (const char* v : kVars) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, OnlySecretSetGivesDefaults) {
  ::setenv("JWT_SECRET", "s3cret", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Port, "5006");
  EXPECT_EQ(cfg->Environment, "development");
  EXPECT_EQ(cfg->ElasticsearchURL, "http://localhost:9200");
  EXPECT_EQ(cfg->RedisHost, "localhost");
  EXPECT_EQ(cfg->RedisPort, "6379");
  EXPECT_EQ(cfg->RedisPassword, "");
  EXPECT_EQ(cfg->JWTSecret, "s3cret");
}

// An empty PORT falls back to "5006", but a lone space and a trailing space are kept as they are,
// so values are not trimmed.
TEST_F(ConfigTest, EmptyCountsAsUnsetButBlanksAreKept) {
  ::setenv("JWT_SECRET", "k", 1);
  ::setenv("PORT", "", 1);
  ::setenv("REDIS_HOST", " ", 1);
  ::setenv("ENVIRONMENT", "Production ", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Port, "5006");
  EXPECT_EQ(cfg->RedisHost, " ");
  EXPECT_EQ(cfg->Environment, "Production ");
}

TEST_F(ConfigTest, EveryVariableIsRead) {
  std::map<std::string, std::string> values{
      {"PORT", "8080"},          {"ENVIRONMENT", "production"},
      {"ELASTICSEARCH_URL", "http://u:p@es:9201/prefix"},
      {"REDIS_HOST", "cache"},   {"REDIS_PORT", "6380"},
      {"REDIS_PASSWORD", "pw"},  {"JWT_SECRET", "key"}};
  for (auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Port, "8080");
  EXPECT_EQ(cfg->Environment, "production");
  EXPECT_EQ(cfg->ElasticsearchURL, "http://u:p@es:9201/prefix");
  EXPECT_EQ(cfg->RedisHost, "cache");
  EXPECT_EQ(cfg->RedisPort, "6380");
  EXPECT_EQ(cfg->RedisPassword, "pw");
  EXPECT_EQ(cfg->JWTSecret, "key");
}

// Both the unset and the empty secret fail with a message naming JWT_SECRET; the malformed PORT
// set alongside does not change the error.
TEST_F(ConfigTest, MissingOrEmptySecretIsTheOnlyError) {
  auto unset = Load();
  ASSERT_FALSE(unset.ok());
  EXPECT_NE(unset.error().message.find("JWT_SECRET"), std::string::npos);

  ::setenv("JWT_SECRET", "", 1);
  ::setenv("PORT", "not-a-port", 1);
  auto empty = Load();
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message.find("JWT_SECRET"), std::string::npos);
}

}  // namespace
