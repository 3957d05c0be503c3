// The Elasticsearch stand-in as a process, for the load benchmark:
//   es-stand-in [--port N] [--search-delay-ms N] [--hits N]
// Prints "listening on PORT" once it accepts connections and runs until
// SIGTERM or SIGINT. Every _search is answered with up to N hits (never more
// than the request's "size") after the given delay; the document APIs use the
// in-memory store. GET /_stand_in/stats answers the number of requests seen
// so far per operation and the connections accepted, so a benchmark can count
// Elasticsearch round trips.
#include "tests/support/es_stand_in.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

using search::test::EsStandIn;
namespace json = boost::json;

struct Options {
  std::uint16_t port = 0;
  unsigned search_delay_ms = 0;
  unsigned hits = 0;
};

constexpr unsigned kMaxHits = 10000;
// A stop waits for the searches being delayed, so the delay stays short.
constexpr unsigned kMaxDelayMs = 10000;

std::optional<unsigned> parseUnsigned(std::string_view text, unsigned max) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "es-stand-in: " << name << " needs a value\n";
      return std::nullopt;
    }
    std::string_view text = argv[++i];
    std::optional<unsigned> value;
    if (name == "--port") {
      value = parseUnsigned(text, 65535);
      if (value) options.port = static_cast<std::uint16_t>(*value);
    } else if (name == "--search-delay-ms") {
      value = parseUnsigned(text, kMaxDelayMs);
      if (value) options.search_delay_ms = *value;
    } else if (name == "--hits") {
      value = parseUnsigned(text, kMaxHits);
      if (value) options.hits = *value;
    } else {
      std::cerr << "es-stand-in: unknown option " << name << "\n";
      return std::nullopt;
    }
    if (!value) {
      std::cerr << "es-stand-in: bad value for " << name << ": " << text << "\n";
      return std::nullopt;
    }
  }
  return options;
}

// ---------------------------------------------------------------------------
// Hits shaped like the product's documents, so that parsing, caching and
// writing an answer cost what they would with real data.

constexpr std::array<std::string_view, 24> kWords = {
    "deploy",  "release", "review",  "staging", "rollback", "incident", "metrics", "latency",
    "budget",  "roadmap", "meeting", "design",  "customer", "feedback", "invoice", "contract",
    "weekly",  "report",  "backend", "mobile",  "sprint",   "planning", "launch",  "support"};

std::string sentence(unsigned seed, unsigned words, unsigned highlighted_word) {
  std::string out;
  for (unsigned w = 0; w < words; ++w) {
    if (w > 0) out += ' ';
    std::string_view word = kWords[(seed * 7 + w * 5) % kWords.size()];
    if (w == highlighted_word) {
      out += "<em>";
      out += word;
      out += "</em>";
    } else {
      out += word;
    }
  }
  return out;
}

std::string plain(unsigned seed, unsigned words) { return sentence(seed, words, words); }

std::string isoTime(unsigned seed) {
  std::time_t t = 1700000000 + static_cast<std::time_t>(seed) * 3607;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json::object sourceFor(std::string_view index, unsigned i, json::object& highlight) {
  std::string n = std::to_string(i);
  json::object source;
  if (index == "velmora_files") {
    source = {{"id", "f" + n},
              {"workspace_id", "w1"},
              {"channel_id", "c" + std::to_string(i % 7)},
              {"user_id", "u" + std::to_string(i % 13)},
              {"filename", plain(i, 3) + ".pdf"},
              {"file_type", "pdf"},
              {"size", 20480 + i * 512},
              {"content", plain(i + 3, 40)},
              {"created_at", isoTime(i)}};
    highlight = {{"content", json::array{sentence(i + 3, 12, 4)}}};
  } else if (index == "velmora_users") {
    std::string name = std::string(kWords[i % kWords.size()]) + "." + n;
    source = {{"id", "u" + n},
              {"workspace_id", "w1"},
              {"username", name},
              {"display_name", plain(i, 2)},
              {"email", name + "@example.com"},
              {"created_at", isoTime(i)}};
    highlight = {{"username", json::array{"<em>" + name + "</em>"}}};
  } else if (index == "velmora_channels") {
    source = {{"id", "c" + n},
              {"workspace_id", "w1"},
              {"name", plain(i, 2)},
              {"description", plain(i + 1, 14)},
              {"topic", plain(i + 2, 6)},
              {"member_count", 3 + i % 40},
              {"created_at", isoTime(i)}};
    highlight = {{"description", json::array{sentence(i + 1, 14, 2)}}};
  } else {
    source = {{"id", "m" + n},
              {"workspace_id", "w1"},
              {"channel_id", "c" + std::to_string(i % 7)},
              {"user_id", "u" + std::to_string(i % 13)},
              {"content", plain(i, 28)},
              {"created_at", isoTime(i)},
              {"updated_at", isoTime(i + 1)}};
    highlight = {{"content", json::array{sentence(i, 28, 3)}}};
  }
  return source;
}

// Every reply body is built once per index and size and then reused: the
// stand-in shares the machine with the service it measures, so it should
// spend as little as it can per search.
class HitTable {
 public:
  explicit HitTable(unsigned hits) : hits_(hits) {}

  std::string reply(std::string_view index, std::size_t size) {
    size = std::min<std::size_t>(size, hits_);
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(std::string(index), size);
    if (auto it = replies_.find(key); it != replies_.end()) return it->second;
    std::string body = build(index, size);
    // Bounded, whatever index names a client makes up.
    if (replies_.size() < kMaxCachedReplies) replies_.emplace(std::move(key), body);
    return body;
  }

 private:
  static constexpr std::size_t kMaxCachedReplies = 1024;

  std::string build(std::string_view index, std::size_t size) const {
    std::string array = "[";
    for (unsigned i = 0; i < size; ++i) {
      json::object highlight;
      json::object source = sourceFor(index, i + 1, highlight);
      json::object hit{{"_index", index},
                       {"_id", source.at("id")},
                       {"_score", 12.5 - i * 0.25},
                       {"_source", std::move(source)},
                       {"highlight", std::move(highlight)}};
      if (i > 0) array += ',';
      array += json::serialize(hit);
    }
    array += ']';
    return search::test::searchReply(std::uint64_t{hits_} * 25, array);
  }

  unsigned hits_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::size_t>, std::string> replies_;
};

// ---------------------------------------------------------------------------
// Request counts

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The first path segment naming an API ("_search", "_bulk", "_doc", ...).
std::string operationOf(std::string_view path) {
  if (path == "/") return "/";
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t start = pos + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment.front() == '_') return std::string(segment);
    pos = end;
  }
  return "other";
}

class RequestCounts {
 public:
  void add(const std::string& operation) {
    std::lock_guard lock(mutex_);
    ++total_;
    // Bounded, whatever paths a client makes up.
    if (by_operation_.size() >= kMaxOperations && !by_operation_.contains(operation)) {
      ++by_operation_["other"];
    } else {
      ++by_operation_[operation];
    }
  }
  std::string json(std::size_t connections) const {
    std::lock_guard lock(mutex_);
    json::object counts;
    for (const auto& [operation, n] : by_operation_) counts[operation] = n;
    return json::serialize(json::object{
        {"requests", total_}, {"connections", connections}, {"by_operation", counts}});
  }

 private:
  static constexpr std::size_t kMaxOperations = 64;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::map<std::string, std::uint64_t> by_operation_;
};

// The "size" of a search body; Elasticsearch's default (10) when absent.
std::size_t requestedSize(std::string_view body) {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  const json::object* object = ec ? nullptr : parsed.if_object();
  const json::value* size = object ? object->if_contains("size") : nullptr;
  if (size == nullptr) return 10;
  if (size->is_int64()) return size->get_int64() < 0 ? 0 : static_cast<std::size_t>(size->get_int64());
  if (size->is_uint64()) return static_cast<std::size_t>(size->get_uint64());
  return 10;
}

bool isSearch(std::string_view path) { return path.ends_with("/_search"); }

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: es-stand-in [--port N] [--search-delay-ms N] [--hits N]\n";
    return 2;
  }

  // Blocked before any thread starts, so that only sigtimedwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::optional<EsStandIn> stand_in;
  try {
    stand_in.emplace(options->port);
  } catch (const std::exception& e) {
    std::cerr << "es-stand-in: " << e.what() << "\n";
    return 1;
  }

  HitTable hits(options->hits);
  RequestCounts counts;
  const std::chrono::milliseconds delay(options->search_delay_ms);
  EsStandIn* server = &*stand_in;
  stand_in->setHandler([&, server](const EsStandIn::RecordedRequest& request) {
    std::string_view path = pathOf(request.target);
    if (path == "/_stand_in/stats" && request.method == "GET") {
      return EsStandIn::Reply{.status = 200, .body = counts.json(server->connectionsAccepted())};
    }
    counts.add(operationOf(path));
    if (isSearch(path) && (request.method == "POST" || request.method == "GET")) {
      constexpr std::string_view suffix = "/_search";
      std::string_view index =
          path.size() > suffix.size() ? path.substr(1, path.size() - suffix.size() - 1) : "";
      std::string body = hits.reply(index, requestedSize(request.body));
      // Slept here rather than through Reply::delay: a delayed reply waits on
      // the stand-in's shared condition variable, which every new request
      // notifies, so hundreds of delayed searches would wake each other up on
      // every arrival and the stand-in would take the CPU it is meant to leave
      // to the service.
      std::this_thread::sleep_for(delay);
      return EsStandIn::Reply{.status = 200, .body = std::move(body)};
    }
    return server->storeReply(request);
  });

  std::cout << "listening on " << stand_in->port() << std::endl;

  // The stand-in records every request for tests; a benchmark sends millions,
  // so the record is dropped every second.
  const timespec tick{1, 0};
  for (;;) {
    int received = sigtimedwait(&stop_signals, nullptr, &tick);
    if (received == SIGINT || received == SIGTERM) break;
    stand_in->clearRequests();
  }
  stand_in->stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
