#pragma once

#include "tests/support/process.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace search::test {

// The real service binary started as a process, for end-to-end tests.
class ServiceProcess {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: a free one
    std::string elasticsearchUrl;
    std::uint16_t redisPort = 0;  // 0: a port where nothing listens
    std::optional<std::string> jwtSecret = "test-secret";  // nullopt: unset
    std::string environment = "production";
    std::map<std::string, std::string> extraEnv;  // set or override anything
    bool waitUntilListening = true;
  };

  explicit ServiceProcess(Options options);
  // When the test failed, shows what the service wrote, for the diagnosis.
  ~ServiceProcess();

  std::uint16_t port() const { return port_; }
  Process& process() { return *process_; }

  // Structured log entries written so far (JSON lines of stderr).
  std::vector<boost::json::object> logEntries() const;
  // Request log entries ("msg":"Request").
  std::vector<boost::json::object> requestLog() const;
  // Lines of stderr that are not JSON (the plain date-time lines).
  std::vector<std::string> plainLines() const;
  std::vector<std::string> stderrLines() const;

  // SIGTERM and wait for the exit status.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
};

}  // namespace search::test
