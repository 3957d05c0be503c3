#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace search::test {

// A child process started by a test. Its stdout and stderr go to files in a
// fresh temporary folder; it is killed (SIGKILL, by pid) when the object dies
// unless it already ended.
class Process {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    // The child's whole environment: nothing is inherited except PATH.
    std::map<std::string, std::string> env;
  };

  explicit Process(Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; returns the exit status (or 128 + signal), nullopt on
  // time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGKILL and reap.
  void kill();

  std::string stdoutText() const;
  std::string stderrText() const;
  // Polls stderr (or stdout) until `needle` appears; false on time-out.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool waitForStdout(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

std::string readFile(const std::string& path);

}  // namespace search::test
