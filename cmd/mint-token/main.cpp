// Prints a development bearer token signed with JWT_SECRET (read from the
// environment, never printed): mint-token [subject] [lifetime-seconds].
#include "internal/json/writer.h"
#include "internal/middleware/jwt.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const char* secret = std::getenv("JWT_SECRET");
  // A set but empty secret is refused like an unset one, with exit status 2.
  if (secret == nullptr || *secret == '\0') {
    std::cerr << "JWT_SECRET is not set\n";
    return 2;
  }
  std::string subject = argc > 1 ? argv[1] : "dev-user";
  // strtol reads the leading digits, so "90s" gives 90 and non-numeric text gives 0, which the
  // check below rejects.
  long lifetime = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3600;
  if (lifetime <= 0) {
    std::cerr << "lifetime must be a positive number of seconds\n";
    return 2;
  }
  std::string claims = "{\"sub\":";
  // The subject goes through the JSON writer, so quotes and backslashes in it are escaped.
  search::json::writeString(claims, subject);
  // exp is the current time plus the lifetime in seconds; the default 3600 gives one hour.
  claims += ",\"exp\":" + std::to_string(std::time(nullptr) + lifetime) + "}";
  std::cout << search::middleware::signHs256(claims, secret) << "\n";
  return 0;
}
