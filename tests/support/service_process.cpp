/*
 * Starts the real service binary as a Process, passing its configuration through the environment,
 * and by default waits until its port accepts connections. The remaining methods read the child's
 * stderr back as lines, as parsed JSON log objects, as request entries, or as the lines that are
 * not JSON. The destructor adds the end of that stderr to the test output when the test failed.
 */
#include "tests/support/service_process.h"

#include "tests/support/ports.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdio>

#include <signal.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace search::test {

ServiceProcess::ServiceProcess(Options o) {
  // An Elasticsearch URL or Redis port that is not given points at a port that was just free, so
  // the service finds nothing listening there.
  port_ = o.port ? o.port : freeLoopbackPort();
  std::map<std::string, std::string> env{
      {"PORT", std::to_string(port_)},
      {"ENVIRONMENT", o.environment},
      {"ELASTICSEARCH_URL", o.elasticsearchUrl.empty()
                                ? "http://127.0.0.1:" + std::to_string(freeLoopbackPort())
                                : o.elasticsearchUrl},
      {"REDIS_HOST", "127.0.0.1"},
      {"REDIS_PORT", std::to_string(o.redisPort ? o.redisPort : freeLoopbackPort())},
      {"TZ", "UTC"},
  };
  // With jwtSecret nullopt, JWT_SECRET is left out of the environment entirely.
  if (o.jwtSecret) env["JWT_SECRET"] = *o.jwtSecret;
  // extraEnv goes in last, so it overrides any of the values above.
  for (auto& [k, v] : o.extraEnv) env[k] = v;
  process_ = std::make_unique<Process>(Process::Options{SEARCH_SERVICE_BIN, {}, env});
  // With waitUntilListening off, the caller gets the process straight away, e.g. to watch it fail
  // start-up.
  if (!o.waitUntilListening) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!portAcceptsConnections(port_)) {
    // The child is checked first, so a service that exits is reported with its stderr instead of
    // waiting out the 20 seconds.
    if (!process_->running()) {
      throw std::runtime_error("service exited during start-up: " + process_->stderrText());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("service did not start listening: " + process_->stderrText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceProcess::~ServiceProcess() {
  // The Process member is destroyed after this body, so the child is still there while its stderr
  // is read.
  if (!::testing::Test::HasFailure()) return;
  std::string err = process_->stderrText();
  constexpr std::size_t kTail = 8192;
  // Keeps the last 8192 bytes, marked with "..." in front, so a long log does not flood the test
  // output.
  if (err.size() > kTail) err = "...\n" + err.substr(err.size() - kTail);
  std::fprintf(stderr, "--- service stderr ---\n%s--- end of service stderr ---\n", err.c_str());
}

std::vector<std::string> ServiceProcess::stderrLines() const {
  std::vector<std::string> out;
  std::istringstream in(process_->stderrText());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<boost::json::object> ServiceProcess::logEntries() const {
  std::vector<boost::json::object> out;
  for (const auto& line : stderrLines()) {
    // Lines must begin with '{'; one that does not parse or is not an object is dropped, and it is
    // not counted as a plain line either.
    if (line.empty() || line.front() != '{') continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<boost::json::object> ServiceProcess::requestLog() const {
  std::vector<boost::json::object> out;
  for (auto& e : logEntries()) {
    // Matches only a string "msg" that is exactly "Request".
    if (auto* m = e.if_contains("msg"); m && m->is_string() && m->as_string() == "Request") {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> ServiceProcess::plainLines() const {
  std::vector<std::string> out;
  for (auto& line : stderrLines()) {
    if (!line.empty() && line.front() != '{') out.push_back(line);
  }
  return out;
}

int ServiceProcess::stop(std::chrono::milliseconds timeout) {
  process_->signal(SIGTERM);
  auto st = process_->wait(timeout);
  // A service that misses the deadline is killed before the throw, so it does not outlive the
  // test.
  if (!st) {
    process_->kill();
    throw std::runtime_error("service did not stop in time");
  }
  return *st;
}

}  // namespace search::test
