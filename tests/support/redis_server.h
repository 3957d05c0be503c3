#pragma once

#include "tests/support/process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace search::test {

// A redis-server child process on a free loopback port, without persistence.
// Start-up waits until it answers PING and throws std::runtime_error (which
// fails the test) when it does not within a few seconds. The process is
// stopped by pid when the object dies.
class RedisServer {
 public:
  struct Options {
    std::string password;  // non-empty: the server requires it (--requirepass)
  };

  RedisServer();
  explicit RedisServer(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& password() const { return options_.password; }

  // Starts it again, on the same port, and waits until it answers.
  void start();
  // SIGTERM, SIGKILL when it has not ended after a few seconds; waits for it.
  void stop();
  // SIGSTOP / SIGCONT: a paused server still accepts connections (the kernel
  // does that) but answers nothing.
  void pause();
  void resume();

  // Runs one command on database `db` over a fresh blocking connection
  // (authenticated when the server has a password). The reply is rendered as
  // text: status and string as they are, integer in decimal, nil as "(nil)",
  // error as "(error) <text>", array as its rendered elements, one per line.
  // Throws std::runtime_error when the server does not answer in time.
  std::string cmd(int db, const std::vector<std::string>& args);

  // Connected clients, not counting the connection that asks.
  int connectedClients();

 private:
  bool launch();  // false when the process ended before it answered

  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool paused_ = false;
};

}  // namespace search::test
