/*
 * Runs a private redis-server for tests and talks to it with hiredis over short-lived blocking
 * connections. launch() starts the process and polls PING (or AUTH) until the server answers. The
 * constructor retries launch on new ports, start() relaunches on the same port, and stop(),
 * pause() and resume() signal the process, with paused_ recording whether it is stopped. cmd()
 * opens a connection for each call, authenticates, selects the database and renders the reply as
 * text.
 */
#include "tests/support/redis_server.h"

#include "tests/support/ports.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace search::test {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 5s;
constexpr auto kStopTimeout = 5s;
// Used both for connecting and, through redisSetTimeout, for every later read and write, so a
// paused server turns a command into a failure after 2 seconds rather than a hang.
constexpr timeval kIoTimeout{2, 0};

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Empty text: the connection works; otherwise why it does not.
std::string connectTo(std::uint16_t port, ContextPtr& out) {
  out.reset(redisConnectWithTimeout("127.0.0.1", port, kIoTimeout));
  if (!out) return "cannot allocate a redis context";
  if (out->err) return out->errstr;
  redisSetTimeout(out.get(), kIoTimeout);
  return {};
}

// The argument lengths are passed along with the pointers, so arguments may hold spaces, binary
// bytes or be empty.
ReplyPtr exchange(redisContext* c, const std::vector<std::string>& args, std::string& error) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data())));
  // error is set only when no reply came back; an error reply from the server is returned as a
  // reply and leaves error untouched.
  if (!reply) error = c->errstr[0] != '\0' ? c->errstr : "no reply";
  return reply;
}

// Renders a reply recursively; nested arrays are flattened into one line per leaf, and an empty
// array gives an empty string.
std::string render(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_INTEGER:
      return std::to_string(r.integer);
    case REDIS_REPLY_ERROR:
      return "(error) " + std::string(r.str, r.len);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r.elements; ++i) {
        if (i > 0) out += '\n';
        out += render(*r.element[i]);
      }
      return out;
    }
    // Status and string replies both carry their text in str and len.
    default:
      return std::string(r.str, r.len);
  }
}

}  // namespace

RedisServer::RedisServer() : RedisServer(Options{}) {}

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  // The free port can be taken between the check and the bind: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt takes a new port, because launch returns false when the process ends early, for
    // instance when the port was taken meanwhile.
    port_ = freeLoopbackPort();
    if (launch()) return;
  }
  throw std::runtime_error("redis-server did not start: " +
                           (process_ ? process_->stdoutText() : std::string()));
}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::launch() {
  Process::Options po;
  po.program = "redis-server";
  // An empty --save value and --appendonly no keep the server from writing RDB or AOF files.
  po.args = {"--port",      std::to_string(port_), "--bind",      "127.0.0.1",
             "--save",      "",                    "--appendonly", "no",
             "--daemonize", "no",                  "--loglevel",  "warning"};
  if (!options_.password.empty()) {
    po.args.push_back("--requirepass");
    po.args.push_back(options_.password);
  }
  // Replacing process_ destroys any earlier Process, which kills that child; the new one is
  // running, so paused_ is cleared.
  process_ = std::make_unique<Process>(std::move(po));
  paused_ = false;

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) return false;
    ContextPtr c;
    if (connectTo(port_, c).empty()) {
      std::string error;
      // With a password, an unauthenticated PING would get an error reply, so AUTH is the probe;
      // an error reply just keeps the loop polling.
      ReplyPtr reply = options_.password.empty()
                           ? exchange(c.get(), {"PING"}, error)
                           : exchange(c.get(), {"AUTH", options_.password}, error);
      if (reply && reply->type != REDIS_REPLY_ERROR) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Ending the wait by a timeout throws instead of returning false, so the constructor retries
  // only processes that have exited.
  process_->kill();
  throw std::runtime_error("redis-server on port " + std::to_string(port_) +
                           " did not answer PING in time: " + process_->stdoutText());
}

void RedisServer::start() {
  // Doing nothing when the server is already running keeps start() idempotent.
  if (process_ && process_->running()) return;
  if (!launch()) {
    throw std::runtime_error("redis-server did not restart on port " + std::to_string(port_) +
                             ": " + process_->stdoutText());
  }
}

void RedisServer::stop() {
  if (!process_) return;
  // A stopped process would keep SIGTERM pending.
  if (paused_) resume();
  process_->signal(SIGTERM);
  if (!process_->wait(kStopTimeout)) process_->kill();
  // Destroying the Process removes its temporary folder; port_ is kept so that start() can reuse
  // it.
  process_.reset();
}

void RedisServer::pause() {
  // paused_ keeps the signals from being repeated and tells stop() whether a SIGCONT is needed.
  if (process_ && !paused_) {
    process_->signal(SIGSTOP);
    paused_ = true;
  }
}

void RedisServer::resume() {
  if (process_ && paused_) {
    process_->signal(SIGCONT);
    paused_ = false;
  }
}

std::string RedisServer::cmd(int db, const std::vector<std::string>& args) {
  ContextPtr c;
  if (auto error = connectTo(port_, c); !error.empty()) {
    throw std::runtime_error("redis fixture: connect: " + error);
  }
  std::string error;
  if (!options_.password.empty()) {
    ReplyPtr auth = exchange(c.get(), {"AUTH", options_.password}, error);
    if (!auth || auth->type == REDIS_REPLY_ERROR) throw std::runtime_error("redis fixture: AUTH failed");
  }
  // SELECT comes after AUTH; an error reply to the command itself is not thrown but rendered as
  // "(error) ...".
  ReplyPtr select = exchange(c.get(), {"SELECT", std::to_string(db)}, error);
  if (!select || select->type == REDIS_REPLY_ERROR) {
    throw std::runtime_error("redis fixture: SELECT " + std::to_string(db) + " failed " + error);
  }
  ReplyPtr reply = exchange(c.get(), args, error);
  // With no reply at all, e.g. from a paused server after the 2-second I/O timeout, this throws.
  if (!reply) throw std::runtime_error("redis fixture: " + error);
  return render(*reply);
}

int RedisServer::connectedClients() {
  // CLIENT LIST has one line per client; with "id=1 ...\nid=2 ...\n" the two newlines give 2
  // lines, minus 1 for this connection, giving 1.
  const std::string list = cmd(0, {"CLIENT", "LIST"});
  int lines = 0;
  for (char ch : list) lines += ch == '\n' ? 1 : 0;
  // Counts a last line that has no newline after it.
  if (!list.empty() && list.back() != '\n') ++lines;
  return lines - 1;
}

}  // namespace search::test
