// The service under faults: backends dying and coming back under load, a
// stop signal under load, many idle and slow connections, and hostile input.
#include "tests/e2e/fixture.h"
#include "tests/support/tokens.h"

#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace search::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page of a search that found nothing; seen when the search backend is down and the search
// still answers 200.
const std::string kEmptyPage = R"({"results":[],"total":0,"page":1,"per_page":20,"total_pages":0})";
// What a page holds when the stand-in answered the search (answerSearchesWithOneHit).
const std::string kHitId = R"("id":"hit-1")";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
  // The smallest code point that may use each number of continuation bytes; anything lower is an
  // overlong form. C0 AF decodes to 0x2F, below 0x80, so it is refused.
  static constexpr unsigned kSmallest[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    unsigned code;
    // Lead bytes for two, three and four byte forms; a stray continuation byte (80-BF) and F8-FF
    // fall to the refusal.
    if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The continuation bytes run from i + 1 to i + more, so all of them must be before the end; a
    // truncated sequence is refused.
    if (i + more >= s.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    // Also refuses surrogates: ED A0 80 decodes to 0xD800.
    if (code < kSmallest[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// Control bytes and bytes above 0x7F as \xNN, for failure messages.
std::string printable(std::string_view bytes) {
  // Each unprintable byte becomes four characters from its two nibbles: 0xFF gives "\xff", 0x01
  // gives "\x01".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f) {
      out += ch;
    } else {
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

bool isJson(std::string_view text) {
  boost::system::error_code ec;
  // Only the error code matters; the parsed value is discarded.
  boost::json::parse(text, ec);
  return !ec;
}

// The "error" text of a JSON error answer, or "" when the body is not one.
std::string errorText(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // A body that is not JSON, or not an object, or whose "error" member is missing or not a string,
  // gives "".
  if (ec || !v.is_object()) return "";
  const auto* e = v.as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "";
}

// ---------------------------------------------------------------------------
// The service process, seen through /proc

// A "Vm..." line of /proc/<pid>/status in KiB; -1 when absent.
long statusKiB(pid_t pid, const std::string& field) {
  // stol skips the spaces after the colon and stops at the " kB" unit.
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  // A failure to open or step the directory ends the count there; an unreadable directory gives 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// The soft "Max open files" of a process; 0 when unreadable.
unsigned long openFileLimit(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) {
      // stoul skips the spaces after the label and reads the first number, which is the soft-limit
      // column.
      return std::stoul(line.substr(std::strlen("Max open files")));
    }
  }
  return 0;
}

// Raises this process's soft descriptor limit (children inherit it); false
// when the hard limit does not allow `wanted`.
bool raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  // Children started after this call inherit the raised soft limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  // The soft limit may never exceed the hard one.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---------------------------------------------------------------------------
// Raw connections

// A blocking TCP connection to 127.0.0.1:port, closed with the object.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes, such as the service.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // errno is saved before close(), which may overwrite it.
      int error = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The moved-from object is left with -1, so its destructor closes nothing and the descriptor has
  // one owner.
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Sends `head` and then a chunked body in 64 KiB chunks, up to `maxBody`
// bytes, while reading what the service answers. Sending stops as soon as an
// answer arrives or the service stops taking data.
struct ChunkedUpload {
  std::string answer;             // every byte the service sent
  std::size_t bodyBytesSent = 0;  // chunk payload written
};

ChunkedUpload uploadChunked(std::uint16_t port, const std::string& head, std::size_t maxBody) {
  RawSocket socket(port);
  ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
  constexpr std::size_t kChunk = 64 * 1024;
  // The chunk size line is hex: 0x10000 is 65536, the same as kChunk.
  const std::string chunk = "10000\r\n" + std::string(kChunk, 'x') + "\r\n";
  const std::string kLastChunk = "0\r\n\r\n";
  ChunkedUpload out;
  std::string pending = head;
  std::size_t offset = 0;
  bool writing = true;
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    // POLLOUT is asked for only while writing, so after writing stops the loop only waits for the
    // answer.
    pollfd p{socket.fd(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // The 100 ms poll timeout lets the loop check the 15 s deadline even when nothing happens.
    if (::poll(&p, 1, 100) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        out.answer.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;  // closed (or reset) by the service
      }
      if (writing && !out.answer.empty()) {
        // Refused: stop, and let the service's drain see the end at once.
        writing = false;
        ::shutdown(socket.fd(), SHUT_WR);
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      // When the pending buffer is fully sent, the next one is a data chunk until maxBody is
      // reached, then the terminating chunk once, then nothing.
      if (offset == pending.size()) {
        if (out.bodyBytesSent < maxBody) {
          pending = chunk;
          // Counted when a chunk is queued, so the total can exceed what was actually written by
          // up to one chunk.
          out.bodyBytesSent += kChunk;
        } else if (pending != kLastChunk) {
          pending = kLastChunk;
        } else {
          writing = false;  // all sent: wait for the answer
          continue;
        }
        offset = 0;
      }
      ssize_t n =
          ::send(socket.fd(), pending.data() + offset, pending.size() - offset, MSG_NOSIGNAL);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN) {
        writing = false;
      }
    }
  }
  return out;
}

// The status code of a raw answer ("HTTP/1.1 413 ..."), 0 when there is none.
unsigned statusOf(const std::string& answer) {
  // "HTTP/1.1 " is 9 characters, so the status is characters 9 to 11 and at least 12 are needed.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  // Everything after the first blank line; "" when the head never ended.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// ---------------------------------------------------------------------------
// Load

std::string wire(const HttpRequest& r) {
  // The request line and a fixed Host header, followed by the request's own headers.
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // POST and PUT always carry Content-Length, even with an empty body; other methods carry it only
  // when there is a body.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT") {
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  return out + "\r\n" + r.body;
}

// One request made by a load thread.
struct Outcome {
  int thread = 0;
  std::string kind;  // "search", "write", "health"
  std::string target;
  // Zero-based; describe() prints it as a one-based position.
  int onConnection = 0;  // how many requests the connection carried before
  Clock::time_point started;
  // Empty when the write failed or never finished, so a request can count as sent before a given
  // moment only when this is set.
  std::optional<Clock::time_point> sent;  // its last byte was written
  Clock::time_point finished;
  unsigned status = 0;  // 0: no answer (connect, write or read failed)
  std::string body;
  std::string error;

  // Only the first 200 bytes of the body, to keep failure messages short.
  std::string describe() const {
    return kind + " " + target + " (request " + std::to_string(onConnection + 1) +
           " of its connection): status " + std::to_string(status) + " " + body.substr(0, 200) +
           error;
  }
};

// Client threads sending requests back to back, each on a keep-alive
// connection of its own (a new one once the service closed it), until
// stopped.
class Load {
 public:
  using MakeRequest = std::function<std::pair<std::string, HttpRequest>(int thread, int n)>;
  struct Options {
    int threads = 4;
    bool freshConnectionEachRequest = false;
    bool threadEndsOnFailure = false;
    int timeoutMs = 5000;
  };

  Load(std::uint16_t port, Options options, MakeRequest make)
      : port_(port), options_(options), make_(std::move(make)) {
    // Each thread runs run() until stop() sets the flag.
    for (int t = 0; t < options_.threads; ++t) threads_.emplace_back([this, t] { run(t); });
  }
  ~Load() { stop(); }

  void stop() {
    stop_ = true;
    // joinable() keeps a second stop(), such as the one in the destructor, from joining twice.
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<Outcome> outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  // True once `done` holds for the outcomes so far; false after `timeout`.
  bool waitUntil(const std::function<bool(const std::vector<Outcome>&)>& done,
                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked first and again after each notification, with the mutex held, so
    // `done` sees a consistent vector.
    return changed_.wait_for(lock, timeout, [&] { return done(outcomes_); });
  }

  // True once `n` requests of `kind` ("" for any) begun at or after `since`
  // have an outcome; false after `timeout`.
  bool waitFor(std::size_t n, Clock::time_point since, std::chrono::milliseconds timeout,
               const std::string& kind = "") const {
    // A default `since` is the clock's epoch, so every request counts.
    return waitUntil(
        [&](const std::vector<Outcome>& all) {
          return static_cast<std::size_t>(
                     std::count_if(all.begin(), all.end(), [&](const Outcome& o) {
                       return o.started >= since && (kind.empty() || o.kind == kind);
                     })) >= n;
        },
        timeout);
  }

 private:
  void run(int thread) {
    std::unique_ptr<HttpConnection> connection;
    int onConnection = 0;
    // The flag is checked only between requests, so stop() waits for the request in progress, for
    // up to its time-out.
    for (int n = 0; !stop_; ++n) {
      auto [kind, request] = make_(thread, n);
      Outcome o;
      o.thread = thread;
      o.kind = kind;
      o.target = request.target;
      o.started = Clock::now();
      try {
        if (!connection) {
          connection = std::make_unique<HttpConnection>(port_, options_.timeoutMs);
          onConnection = 0;
        }
        o.onConnection = onConnection++;
        connection->sendRaw(wire(request));
        o.sent = Clock::now();
        auto response = connection->receive();
        o.status = response.status;
        o.body = std::move(response.body);
        // The connection is dropped when the service will not keep it, or when each request must
        // use a new one.
        if (!response.keepAlive || options_.freshConnectionEachRequest) connection.reset();
      } catch (const std::exception& e) {
        o.error = e.what();
        // After any failure the connection is discarded, so the next request connects anew.
        connection.reset();
      }
      o.finished = Clock::now();
      // Only a request without any answer counts as a failure here; an error status is still an
      // answer.
      bool failed = o.status == 0;
      {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(o));
      }
      // Notifying after the lock is released wakes waiters without making them block on the mutex
      // again.
      changed_.notify_all();
      if (failed) {
        if (options_.threadEndsOnFailure) return;
        // A short pause after a failure keeps the thread from spinning while the service is
        // unreachable.
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  std::uint16_t port_;
  Options options_;
  MakeRequest make_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;  // last: started once the rest exists
};

// The first few outcomes that `bad` picks, for a failure message.
std::string firstBad(const std::vector<Outcome>& outcomes,
                     const std::function<bool(const Outcome&)>& bad, std::size_t* count) {
  std::string text;
  *count = 0;
  for (const auto& o : outcomes) {
    if (!bad(o)) continue;
    if (++*count <= 3) text += "\n  " + o.describe();
  }
  return text;
}

// ---------------------------------------------------------------------------
// Fixture

class FaultTest : public ServiceTest {
 protected:
  static HttpRequest searchRequest(const std::string& q) {
    HttpRequest r;
    // The query goes into the target as given, without escaping, with a bearer token for
    // "test-secret".
    r.target = "/api/v1/search/messages?q=" + q;
    r.headers.emplace_back("Authorization", bearerFor("test-secret"));
    return r;
  }

  static HttpRequest writeRequest(const std::string& id) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/api/v1/index/message";
    r.body = R"({"id":")" + id + R"(","content":"load"})";
    r.headers.emplace_back("Authorization", bearerFor("test-secret"));
    return r;
  }

  static HttpRequest healthRequest() {
    HttpRequest r;
    r.target = "/health";
    return r;
  }

  HttpResponse send(const HttpRequest& r) { return httpRequest(service->port(), r); }

  // Every search gets one hit (kHitId), so a page from the stand-in differs
  // from the empty page of a failed search; the rest goes to its store.
  void answerSearchesWithOneHit() {
    // Built once; the same one-hit page answers every search.
    static const std::string body = searchReply(
        1,
        R"([{"_index":"velmora_messages","_id":"hit-1","_score":1.0,"_source":{"content":"x"}}])");
    es->setHandler([store = es.get()](const EsStandIn::RecordedRequest& r) {
      if (!contains(r.target, "/_search")) return store->storeReply(r);
      return EsStandIn::Reply{.status = 200, .body = body};
    });
  }

  std::size_t searchesReceived() const {
    auto all = es->requests();
    // Counts recorded requests whose target contains "/_search", which here are the searches that
    // missed the cache.
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const auto& r) { return contains(r.target, "/_search"); }));
  }

  // The process is alive and answers /health.
  void expectStillServing(const std::string& after) {
    // ASSERT so the /health request is skipped when the process is gone; the failure message
    // carries its stderr.
    ASSERT_TRUE(service->process().running()) << "the service died after " << after << "\n"
                                              << service->process().stderrText();
    EXPECT_EQ(get("/health").status, 200) << "after " << after;
  }
};

std::string queryId(int thread, int n) {
  // Thread 2, request 5 gives "t2n5", unique across the whole load.
  return "t" + std::to_string(thread) + "n" + std::to_string(n);
}

// ---------------------------------------------------------------------------
// Backends failing under load

TEST_F(FaultTest, RedisKilledUnderLoadAndRestartedIsUsedAgain) {
  startService();
  answerSearchesWithOneHit();
  // Half the searches repeat one query (cache hits while Redis is up), half
  // are new each time.
  Load load(service->port(), {.threads = 4}, [](int thread, int n) {
    // Odd requests repeat one query; even ones use a query seen nowhere else.
    return std::pair{std::string("search"), searchRequest(n % 2 ? "repeated" : queryId(thread, n))};
  });
  ASSERT_TRUE(load.waitFor(40, {}, 10s));

  redis->stop();
  const auto down = Clock::now();
  auto health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(contains(health.body, R"("redis":"disconnected")")) << health.body;
  // Forty more searches must finish after Redis went down, so searches do not wait on it.
  ASSERT_TRUE(load.waitFor(40, down, 10s)) << "searches stalled without Redis";

  redis->start();
  const auto up = Clock::now();
  ASSERT_TRUE(load.waitFor(40, up, 10s));
  load.stop();

  std::size_t bad = 0;
  auto text = firstBad(
      load.outcomes(),
      [](const Outcome& o) { return o.status != 200 || !contains(o.body, kHitId); }, &bad);
  EXPECT_EQ(bad, 0u) << "searches that did not get the stand-in's page:" << text;

  // The same service, without a restart, caches again once it reconnected.
  bool servedFromCache = false;
  for (auto deadline = Clock::now() + 10s; !servedFromCache && Clock::now() < deadline;) {
    ASSERT_EQ(send(searchRequest("after-restart")).status, 200);
    const auto before = searchesReceived();
    auto again = send(searchRequest("after-restart"));
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(contains(again.body, kHitId)) << again.body;
    servedFromCache = searchesReceived() == before;
    if (!servedFromCache) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(servedFromCache) << "a repeated search still reaches Elasticsearch";
  // The cached entry is looked up in Redis database 8.
  EXPECT_TRUE(contains(redis->cmd(8, {"KEYS", "search:*after-restart*"}), "after-restart"));
  EXPECT_TRUE(contains(get("/health").body, R"("redis":"connected")"));
}

TEST_F(FaultTest, ElasticsearchKilledUnderLoadAndRestarted) {
  startService();
  answerSearchesWithOneHit();
  // Three threads search, each query new so that each one reaches
  // Elasticsearch; one thread writes.
  Load load(service->port(), {.threads = 4}, [](int thread, int n) {
    // Thread 3 only writes; the other three only search.
    if (thread == 3) return std::pair{std::string("write"), writeRequest(queryId(thread, n))};
    return std::pair{std::string("search"), searchRequest(queryId(thread, n))};
  });
  ASSERT_TRUE(load.waitFor(20, {}, 10s));

  // `stopping`/`down` and `starting`/`up` bracket each transition, so a request that lies wholly
  // inside a phase can be told from one that overlaps an edge.
  const auto stopping = Clock::now();
  es->stop();
  const auto down = Clock::now();
  ASSERT_TRUE(load.waitFor(10, down, 15s, "write"));
  ASSERT_TRUE(load.waitFor(30, down, 15s, "search"));

  const auto starting = Clock::now();
  const auto acceptedBefore = es->connectionsAccepted();
  es->start();
  const auto up = Clock::now();
  ASSERT_TRUE(load.waitFor(200, up, 20s));
  load.stop();
  const auto accepted = es->connectionsAccepted() - acceptedBefore;

  auto outcomes = load.outcomes();
  auto worked = [](const Outcome& o) {
    // A search works when it shows the hit; a write works with 201.
    return o.kind == "search" ? o.status == 200 && contains(o.body, kHitId) : o.status == 201;
  };
  // Requests that straddle a stop or start may go either way, cleanly.
  auto clean = [&](const Outcome& o) {
    return worked(o) ||
           (o.kind == "search" ? o.status == 200 && o.body == kEmptyPage : o.status == 500);
  };
  std::size_t bad = 0;
  auto text = firstBad(
      outcomes,
      [&](const Outcome& o) {
        // Wholly before the stop or wholly after the start, every request must fully work.
        if (o.finished < stopping || o.started > up) return !worked(o);
        // Wholly inside the outage, a search must answer the empty page and a write must fail with
        // 500 and "Failed to index message" within 2 s.
        if (o.started > down && o.finished < starting) {
          if (o.kind == "search") return o.status != 200 || o.body != kEmptyPage;
          // Refused at once: well under the 3 s connect and 30 s answer time-outs.
          return o.status != 500 || errorText(o.body) != "Failed to index message" ||
                 o.finished - o.started > 2s;
        }
        return !clean(o);
      },
      &bad);
  EXPECT_EQ(bad, 0u) << text;

  const auto afterRestart = std::count_if(outcomes.begin(), outcomes.end(),
                                          [&](const Outcome& o) { return o.started > up; });
  // Fresh connections after the restart, then kept alive: at most one per
  // client connection in use at once.
  EXPECT_GE(accepted, 1u);
  EXPECT_LE(accepted, 8u) << "for " << afterRestart << " requests";
}

// ---------------------------------------------------------------------------
// Stop signal under load

TEST_F(FaultTest, SigtermUnderLoadAnswersEveryRequestSentBeforeIt) {
  auto& svc = startService();
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    // Every reply is held for 200 ms, so searches are in flight when the signal arrives.
    reply.delay = 200ms;
    return reply;
  });
  // A thread ends at its first unanswered request, so the load stops once the service is gone.
  Load load(svc.port(), {.threads = 6, .threadEndsOnFailure = true}, [](int thread, int n) {
    // Each thread alternates between health checks and searches, with adjacent threads out of
    // phase.
    if ((thread + n) % 2) return std::pair{std::string("health"), healthRequest()};
    return std::pair{std::string("search"), searchRequest(queryId(thread, n))};
  });
  // Each thread's connection has carried an answer, so the service accepted
  // it: a connection still in the kernel's accept queue at the signal is
  // reset when the listener closes, which is not what this test is about.
  ASSERT_TRUE(load.waitUntil(
      [](const std::vector<Outcome>& all) {
        std::set<int> answered;
        for (const auto& o : all) {
          if (o.status == 200) answered.insert(o.thread);
        }
        return answered.size() == 6;
      },
      10s));
  // Several requests wait on the stand-in when the signal comes.
  for (auto deadline = Clock::now() + 10s; es->inFlight() < 3 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(es->inFlight(), 3u);

  const auto signalled = Clock::now();
  svc.process().signal(SIGTERM);
  // Waits up to 12 s for the process to exit; exit status 0 is expected.
  auto status = svc.process().wait(12s);
  load.stop();
  ASSERT_TRUE(status.has_value()) << "still running 12 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(contains(svc.process().stderrText(), "Search service stopped"));

  auto outcomes = load.outcomes();
  // Only requests whose last byte was written before the signal must get an answer.
  auto sentBefore = [&](const Outcome& o) { return o.sent && *o.sent < signalled; };
  // A whole answer parses as a JSON object with "status" for health checks and "results" for
  // searches.
  auto complete = [](const Outcome& o) {
    boost::system::error_code ec;
    auto v = boost::json::parse(o.body, ec);
    if (ec || !v.is_object()) return false;
    return o.kind == "health" ? v.as_object().contains("status")
                              : v.as_object().contains("results");
  };
  std::size_t bad = 0;
  auto text = firstBad(
      outcomes,
      [&](const Outcome& o) { return sentBefore(o) && (o.status != 200 || !complete(o)); }, &bad);
  if (bad > 0) {
    // Whether a lost search reached the stand-in tells a request the service
    // dropped from one it never read.
    auto received = es->requests();
    for (const auto& o : outcomes) {
      if (!sentBefore(o) || o.status == 200) continue;
      const auto q = '"' + o.target.substr(o.target.find("q=") + 2) + '"';
      bool reached = std::any_of(received.begin(), received.end(),
                                 [&](const auto& r) { return contains(r.body, q); });
      auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(signalled - *o.sent);
      text += "\n  " + o.target + " sent " + std::to_string(ahead.count()) +
              " us before the signal " + (reached ? "reached" : "did not reach") + " Elasticsearch";
    }
  }
  EXPECT_EQ(bad, 0u) << "requests sent before the signal without a whole answer:" << text;
  const auto answeredAcross =
      std::count_if(outcomes.begin(), outcomes.end(),
                    [&](const Outcome& o) { return sentBefore(o) && o.finished > signalled; });
  // At least three requests were sent before the signal and answered after it: in-flight work is
  // finished, not cut off.
  EXPECT_GE(answeredAcross, 3);
}

// ---------------------------------------------------------------------------
// Many connections

TEST_F(FaultTest, ThousandIdleConnectionsAndASlowClientDoNotStarveOthers) {
  constexpr std::size_t kIdle = 1000;
  // Raised here, before the service starts, so that the service inherits the limit.
  if (!raiseOpenFileLimit(4096)) GTEST_SKIP() << "the hard descriptor limit is below 4096";
  auto& svc = startService();
  const pid_t pid = svc.process().pid();
  // Room for the idle connections plus 100 more.
  ASSERT_GE(openFileLimit(pid), kIdle + 100);

  // Less a little: the connection that saw the service listening may still
  // be open here and gone later.
  const auto descriptorsBefore = openDescriptors(pid) - 2;
  std::vector<RawSocket> idle;
  idle.reserve(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) idle.emplace_back(svc.port());
  const auto opened = Clock::now();
  // Accepted by the service, not only queued in the kernel's backlog.
  for (auto deadline = Clock::now() + 10s;
       openDescriptors(pid) < descriptorsBefore + kIdle && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(openDescriptors(pid), descriptorsBefore + kIdle);

  // One byte of a request head per second, the rest once the others are done.
  std::atomic<bool> finishSlowRequest{false};
  auto slow = std::async(std::launch::async, [&] {
    HttpConnection c(svc.port(), 10000);
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    std::size_t i = 0;
    // Stops one byte short, so the final send always completes the request, even after being told
    // to finish early.
    for (; i + 1 < request.size() && !finishSlowRequest; ++i) {
      c.sendRaw(request.substr(i, 1));
      // Twenty 50 ms ticks give one byte per second, and the wait is cut short once
      // finishSlowRequest is set.
      for (int tick = 0; tick < 20 && !finishSlowRequest; ++tick) std::this_thread::sleep_for(50ms);
    }
    c.sendRaw(request.substr(i));
    return c.receive();
  });

  // A new connection per request, alternating health checks and searches over ten queries per
  // thread.
  Load others(svc.port(), {.threads = 4, .freshConnectionEachRequest = true},
              [](int thread, int n) {
                if (n % 2) return std::pair{std::string("health"), healthRequest()};
                return std::pair{std::string("search"), searchRequest(queryId(thread, n % 10))};
              });
  std::this_thread::sleep_for(3s);
  others.stop();
  finishSlowRequest = true;

  auto outcomes = others.outcomes();
  EXPECT_GE(outcomes.size(), 20u);
  std::size_t bad = 0;
  // Every request must be answered with 200 within 1 s, despite the idle connections and the slow
  // client.
  auto text = firstBad(
      outcomes, [](const Outcome& o) { return o.status != 200 || o.finished - o.started >= 1s; },
      &bad);
  EXPECT_EQ(bad, 0u) << "requests not answered within 1 s:" << text;
  auto slowAnswer = slow.get();
  EXPECT_EQ(slowAnswer.status, 200);
  auto health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(contains(health.body, R"("redis":"connected")")) << health.body;

  // Idle for over 2 s and still open: the 60 s idle time-out does not fire
  // early. (Waiting it out would take a minute.)
  std::this_thread::sleep_until(opened + 2s);
  std::vector<pollfd> polls;
  // POLLRDHUP reports a peer that closed; a poll result of 0 means no idle connection was closed
  // or sent anything.
  for (const auto& s : idle) polls.push_back({s.fd(), POLLIN | POLLRDHUP, 0});
  EXPECT_EQ(::poll(polls.data(), polls.size(), 0), 0) << "idle connections were closed early";
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle.front().fd(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval fiveSeconds{5, 0};
  ::setsockopt(idle.front().fd(), SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
  char buf[64] = {};
  // More than 12 bytes holds a whole status line; reading one byte less than the buffer keeps the
  // final NUL for the string_view.
  ASSERT_GT(::recv(idle.front().fd(), buf, sizeof buf - 1, 0), 12);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 200 ")) << buf;
}

// ---------------------------------------------------------------------------
// Bad input

class BadInputTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    // A service per test, so a case that breaks it cannot affect later tests.
    startService();
  }

  HttpResponse post(const std::string& target, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.target = target;
    r.body = body;
    r.headers.emplace_back("Authorization", bearerFor("test-secret"));
    return send(r);
  }
};

TEST_F(BadInputTest, OversizedRequestsAreRefusedAndTheConnectionClosed) {
  std::string manyHeaders = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // About 100 KB in all: 2000 lines of 48 to 51 bytes each, every header small but the head over
  // 64 KiB.
  for (int i = 0; i < 2000; ++i) {
    manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  }
  manyHeaders += "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
    const char* error;
  } cases[] = {
      {"Content-Length of 17 MB",
       "POST /api/v1/index/message HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n{", 413,
       "Request body too large"},
      {"Content-Length one over 16 MiB",
       "POST /api/v1/index/bulk HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n", 413,
       "Request body too large"},
      {"one header over 64 KiB",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431,
       "Request header fields too large"},
      {"many small headers over 64 KiB", manyHeaders, 431, "Request header fields too large"},
      {"request line over 64 KiB",
       "GET /health?x=" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431,
       "Request header fields too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(service->port());
    connection.sendRaw(c.raw);
    auto res = connection.receive();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(errorText(res.body), c.error) << res.body;
    // After refusing, the service must close the connection within 3 s.
    EXPECT_TRUE(connection.closedByPeer(3000));
    expectStillServing(c.name);
  }
}

TEST_F(BadInputTest, ChunkedBodyOverTheLimitIsRefusedWithoutBeingKept) {
  const pid_t pid = service->process().pid();
  const long peakBefore = statusKiB(pid, "VmHWM");
  ASSERT_GT(peakBefore, 0);
  // Far more than the limit: a server that kept reading would hold it all.
  constexpr std::size_t kOffered = 256u * 1024 * 1024;
  auto upload =
      uploadChunked(service->port(),
                    "POST /api/v1/index/bulk HTTP/1.1\r\nHost: x\r\n"
                    "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n",
                    kOffered);
  EXPECT_EQ(statusOf(upload.answer), 413u) << upload.answer.substr(0, 300);
  EXPECT_EQ(errorText(bodyOf(upload.answer)), "Request body too large");
  EXPECT_LT(upload.bodyBytesSent, 64u * 1024 * 1024) << "the service kept reading";
  expectStillServing("a chunked body over the limit");

  // VmHWM is the peak resident size, so the growth covers the whole upload, not just the end.
  const long peakGrowthMiB = (statusKiB(pid, "VmHWM") - peakBefore) / 1024;
  const long rssMiB = statusKiB(pid, "VmRSS") / 1024;
  EXPECT_LT(peakGrowthMiB, 100) << "peak memory grew by " << peakGrowthMiB << " MiB";
  EXPECT_LT(rssMiB, 200);
}

TEST_F(BadInputTest, MalformedRequestsGet400AndTheConnectionClosed) {
  const char* cases[] = {
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",  // a TLS hello
      "GET\r\n\r\n",
      "GET /health\r\n\r\n",
      "GET /health HTTP/1.1 extra\r\nHost: x\r\n\r\n",
      "GET  /health HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /health  HTTP/1.1\r\nHost: x\r\n\r\n",
      " GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
      "G\x01T /health HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /hea\x7flth HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /health HTTP/1.1a\r\nHost: x\r\n\r\n",
      "GET /health HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET /health http/1.1\r\nHost: x\r\n\r\n",
      "GET health HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /health HTTP/1.1\r\n: empty-name\r\n\r\n",
      "GET /health HTTP/1.1\r\nX Y: z\r\n\r\n",
      "GET /health HTTP/1.1\r\nX-Y: a\x01z\r\n\r\n",
      "POST /api/v1/index HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /api/v1/index HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST /api/v1/index HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /api/v1/index HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST /api/v1/index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /api/v1/index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nabc\r\n0\r\n\r\n",
  };
  for (const char* raw : cases) {
    // The trace shows the case with control bytes escaped.
    SCOPED_TRACE(printable(raw));
    HttpConnection connection(service->port());
    connection.sendRaw(raw);
    auto res = connection.receive();
    EXPECT_EQ(res.status, 400);
    EXPECT_FALSE(errorText(res.body).empty()) << res.body;
    EXPECT_TRUE(connection.closedByPeer(3000));
    expectStillServing(printable(raw));
  }
}

TEST_F(BadInputTest, InvalidUtf8GetsACleanAnswerInValidUtf8) {
  // In a query parameter: searched, and what goes on is valid UTF-8.
  es->clearRequests();
  auto searched =
      get("/api/v1/search/messages?q=a%FF%FEb%C3", {{"Authorization", bearerFor("test-secret")}});
  EXPECT_EQ(searched.status, 200);
  EXPECT_TRUE(isValidUtf8(searched.body)) << printable(searched.body);
  auto sent = es->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(isValidUtf8(sent[0].body)) << printable(sent[0].body);
  EXPECT_TRUE(isJson(sent[0].body)) << printable(sent[0].body);
  EXPECT_TRUE(contains(sent[0].body, "\\ufffd")) << printable(sent[0].body);

  // Echoed in an error: replaced, not passed through.
  auto refused =
      get("/api/v1/search/messages?q=x&page=%FFabc", {{"Authorization", bearerFor("test-secret")}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(isValidUtf8(refused.body)) << printable(refused.body);
  EXPECT_TRUE(contains(refused.body, "\\ufffdabc")) << printable(refused.body);

  // In JSON bodies: stored cleanly or refused cleanly.
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/api/v1/index/message", "{\"id\":\"m1\",\"content\":\"a\xff\xfe b\xc3\"}"},
      {"/api/v1/index/message", "{\"id\":\"m2\",\"c\xe2\x82\":\"x\"}"},
      {"/api/v1/index/message", "{\"id\":\"m\xc0\xaf\",\"content\":\"overlong\"}"},
      {"/api/v1/index",
       "{\"index\":\"velmora_users\",\"id\":\"u1\",\"document\":{\"n\":\"\xed\xa0\x80\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.body));
    es->clearRequests();
    auto res = post(c.target, c.body);
    EXPECT_TRUE(isValidUtf8(res.body)) << printable(res.body);
    EXPECT_TRUE(isJson(res.body)) << printable(res.body);
    if (res.status == 201) {
      auto stored = es->requests();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_TRUE(isValidUtf8(stored[0].target)) << printable(stored[0].target);
      EXPECT_TRUE(isValidUtf8(stored[0].body)) << printable(stored[0].body);
      EXPECT_TRUE(isJson(stored[0].body)) << printable(stored[0].body);
    } else {
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_FALSE(errorText(res.body).empty());
    }
  }
  expectStillServing("invalid UTF-8");
}

TEST_F(BadInputTest, DeeplyNestedJsonIsRefused) {
  constexpr int kLevels = 100000;
  // 100000 levels each of brackets and of {"a": objects; the cases use these as the whole body or
  // nested in a message or a bulk document.
  std::string arrays = std::string(kLevels, '[') + std::string(kLevels, ']');
  std::string objects;
  for (int i = 0; i < kLevels; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kLevels, '}');
  auto inBulk = [](const std::string& document) {
    return R"({"documents":[{"index":"velmora_messages","id":"d1","document":)" + document + "}]}";
  };
  auto inMessage = [](const std::string& value) {
    return R"({"id":"m1","content":)" + value + "}";
  };
  struct Case {
    const char* name;
    const char* target;
    std::string body;
  } cases[] = {
      {"arrays as the message", "/api/v1/index/message", arrays},
      {"objects as the message", "/api/v1/index/message", objects},
      {"arrays inside the message", "/api/v1/index/message", inMessage(arrays)},
      {"objects inside the message", "/api/v1/index/message", inMessage(objects)},
      {"arrays as the bulk body", "/api/v1/index/bulk", arrays},
      {"objects as the bulk body", "/api/v1/index/bulk", objects},
      {"arrays as a bulk document", "/api/v1/index/bulk", inBulk(arrays)},
      {"objects as a bulk document", "/api/v1/index/bulk", inBulk(objects)},
  };
  es->clearRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.target, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(contains(errorText(res.body), "exceeded max depth")) << res.body;
    expectStillServing(c.name);
  }
  for (const auto& r : es->requests()) {
    EXPECT_EQ(r.target, "/") << "nothing nested that deep goes on to Elasticsearch";
  }
}

}  // namespace
}  // namespace search::test
