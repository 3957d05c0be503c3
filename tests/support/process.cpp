/*
 * Runs a test's child program with fork and execvpe, with stdin from /dev/null and stdout and
 * stderr going to files in a fresh mkdtemp folder. The exit status is learnt by polling waitpid
 * with WNOHANG in running(), which caches it in status_ once the child is reaped. signal, wait and
 * kill all go through that check. The output files are reread whole on every query, and the
 * destructor kills the child before removing the files and the folder.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace search::test {

// A file that cannot be opened yields an empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Process::Process(Options options) {
  char tmpl[] = "/tmp/search-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";

  // Built before the fork: the inherited variables come first, then options.env in map order.
  std::vector<std::string> envStrings;
  // PATH, and the sanitizer settings so that a sanitized child reports the
  // same way as the test process.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) envStrings.push_back(std::string(name) + "=" + value);
  }
  for (auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, descriptors 0, 1 and 2 become /dev/null and the two output files, so the program
  // reads EOF from stdin.
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
    for (auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    // Both arrays end with the null pointer that exec needs; when exec fails, the child exits with
    // 127.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    ::execvpe(options.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  kill();
  if (!dir_.empty()) {
    ::unlink((dir_ + "/stdout").c_str());
    ::unlink((dir_ + "/stderr").c_str());
    ::rmdir(dir_.c_str());
  }
}

bool Process::running() {
  // After the child is reaped its pid must not be waited on again, so the cached status answers
  // from then on.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit gives its code; death by a signal gives 128 plus the signal number, e.g.
    // SIGTERM (15) gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void Process::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms; with a zero timeout it still checks once and returns the status when the
  // child has already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::kill() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Records 128 + SIGKILL without decoding the reaped status.
    status_ = 128 + SIGKILL;
  }
}

std::string Process::stdoutText() const { return readFile(dir_ + "/stdout"); }
std::string Process::stderrText() const { return readFile(dir_ + "/stderr"); }

static bool waitForText(const std::string& path, const std::string& needle,
                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The search comes before the deadline check, so even a zero timeout reads the file once.
    if (readFile(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  return waitForText(dir_ + "/stderr", needle, timeout);
}

bool Process::waitForStdout(const std::string& needle, std::chrono::milliseconds timeout) const {
  return waitForText(dir_ + "/stdout", needle, timeout);
}

}  // namespace search::test
