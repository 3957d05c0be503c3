/*
 * Formats log entries and hands each finished line to a Sink. Callers only append to the shared
 * pending buffer under the mutex. The Sink's own thread gathers lines for up to 5 ms or until 256
 * KiB are queued, swaps the buffer out under the lock and writes it unlocked, while writing_ tells
 * flush that bytes are still in flight. Timestamps come from a per-thread cache that is
 * reformatted at most once per second.
 */
#include "internal/log/logger.h"

#include "internal/json/writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

namespace search::log {

namespace {
constexpr std::chrono::milliseconds kGatherTime{5};
constexpr std::size_t kBatchBytes = 256 * 1024;
}  // namespace

// thread_ is the last member, so the mutex, buffer and flags exist before the writer thread starts
// running.
Sink::Sink(int fd) : fd_(fd), thread_([this] { run(); }) {}

Sink::~Sink() {
  {
    std::lock_guard lk(mu_);
    // The writer loop exits only once pending_ is empty, so lines queued before destruction are
    // still written before join returns.
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Sink::writeLine(std::string_view line) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    const bool wasEmpty = pending_.empty();
    pending_.append(line);
    // Wake the writer when the buffer goes from empty to non-empty, or on the one append that
    // crosses kBatchBytes, which ends its gather wait early. For example, 262000 queued bytes plus
    // a 200-byte line crosses 262144 and wakes it; the next line does not.
    wake =
        wasEmpty || (pending_.size() >= kBatchBytes && pending_.size() - line.size() < kBatchBytes);
  }
  if (wake) wake_.notify_one();
}

void Sink::flush() {
  std::unique_lock lk(mu_);
  drained_.wait(lk, [this] { return pending_.empty() && !writing_; });
}

void Sink::run() {
  // Stop signals belong to the entry point, never to this thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::string batch;
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [this] { return stop_ || !pending_.empty(); });
    if (pending_.empty() && stop_) break;
    // Let a busy server's lines gather for a moment: one wake-up and one
    // write per batch instead of per request.
    wake_.wait_for(lk, kGatherTime, [this] { return stop_ || pending_.size() >= kBatchBytes; });
    // Swapping hands the whole batch over without copying, and the writer's cleared string becomes
    // the new empty buffer for callers.
    batch.swap(pending_);
    writing_ = true;
    lk.unlock();
    writeAll(batch);
    batch.clear();
    lk.lock();
    writing_ = false;
    // flush waiters are released only when no newer lines arrived during the write; otherwise a
    // later round releases them.
    if (pending_.empty()) drained_.notify_all();
  }
  drained_.notify_all();
}

void Sink::writeAll(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    off += static_cast<std::size_t>(n);
  }
}

namespace {

struct TimeCache {
  std::time_t second = -1;
  std::string rfc3339;
  std::string plain;
};

// Each thread keeps its own copy, so no lock is needed, and both strings are rebuilt only when the
// second changes.
const TimeCache& cachedNow() {
  thread_local TimeCache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.second = now;
    cache.rfc3339 = rfc3339Local(now);
    cache.plain = plainDateTime(now);
  }
  return cache;
}

}  // namespace

std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is seconds east of UTC: 3600 gives +01:00 and -19800 gives -05:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string plainDateTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void Logger::info(std::string_view msg, std::initializer_list<Field> fields) {
  entry("info", msg, fields);
}

void Logger::warning(std::string_view msg, std::initializer_list<Field> fields) {
  entry("warning", msg, fields);
}

void Logger::entry(std::string_view level, std::string_view msg,
                   std::initializer_list<Field> fields) {
  const TimeCache& now = cachedNow();
  // The three fixed keys and the caller's fields, written in key order.
  std::vector<Field> all;
  all.reserve(fields.size() + 3);
  all.push_back({"level", level});
  all.push_back({"msg", msg});
  all.push_back({"time", std::string_view(now.rfc3339)});
  // Field values are views that need only outlive this call, since everything is copied into line
  // before it returns.
  for (const auto& f : fields) all.push_back(f);
  // A handful of fields: an insertion sort, stable and without the buffer
  // std::stable_sort allocates.
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Stable, so a caller's field with the same name as a fixed key still follows the fixed one
    // instead of replacing it.
    for (std::size_t j = i; j > 0 && all[j].key < all[j - 1].key; --j) {
      std::swap(all[j], all[j - 1]);
    }
  }

  std::string line;
  line.reserve(160);
  line.push_back('{');
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) line.push_back(',');
    json::writeString(line, all[i].key);
    line.push_back(':');
    if (const auto* s = std::get_if<std::string_view>(&all[i].value)) {
      json::writeString(line, *s);
    } else {
      json::writeInt(line, std::get<std::int64_t>(all[i].value));
    }
  }
  line += "}\n";
  sink_.writeLine(line);
}

void Logger::plain(std::string_view msg) {
  const TimeCache& now = cachedNow();
  std::string line;
  line.reserve(now.plain.size() + msg.size() + 2);
  line += now.plain;
  line.push_back(' ');
  line += msg;
  line.push_back('\n');
  sink_.writeLine(line);
}

}  // namespace search::log
