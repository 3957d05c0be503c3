#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace search::test {

// A small HTTP/1.1 server on 127.0.0.1 that plays an Elasticsearch 8 node for
// tests: it records every request and answers with programmable replies. One
// thread per connection, blocking I/O; keep-alive is honoured. Without a
// handler it keeps documents in memory (see storeReply()).
class EsStandIn {
 public:
  struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
  };

  struct Reply {
    enum class Action {
      Respond,
      Drop,              // close the connection without answering
      Hang,              // never answer (until stop())
      CloseAfterRespond  // answer with "Connection: close", then close
    };
    unsigned status = 200;
    std::string body;
    // Added to (or, for Content-Type, replacing) the default headers. Sent
    // as given: a "Connection: close" here does not close the connection,
    // only CloseAfterRespond does (to play a server that lingers).
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before answering (or dropping)
    Action action = Action::Respond;
  };

  // Called on the connection's thread, possibly on several at once.
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on `port`, or on a free port when 0, and starts right away.
  explicit EsStandIn(std::uint16_t port = 0);
  ~EsStandIn();
  EsStandIn(const EsStandIn&) = delete;
  EsStandIn& operator=(const EsStandIn&) = delete;

  // start() after stop() listens again on the same port; no-op when running.
  void start();
  // Closes the listener and every connection (hanging and delayed replies
  // included) and joins all threads.
  void stop();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  void setHandler(Handler handler);
  void resetHandler();  // back to storeReply
  // GET / (info), POST|GET /{index}/_search (no hits), anything else 404.
  static Reply defaultReply(const RecordedRequest& request);
  // What the stand-in answers when no handler is set: the document APIs
  // against the in-memory store, everything else as defaultReply(). Handlers
  // may call it to wrap it (delay, extra headers, ...). Index names and ids
  // in the path are percent-decoded; query parameters are ignored.
  //   PUT|POST /{index}/_doc/{id}, POST /{index}/_doc   store (201, then 200)
  //   GET|HEAD /{index}/_doc/{id}                        fetch
  //   DELETE /{index}/_doc/{id}                          remove
  //   POST|PUT /_bulk, /{index}/_bulk                    index, create, delete
  //   POST /_reindex                                     copy one index
  // A document with a top-level string member "__fail" is rejected with 400
  // mapper_parsing_exception and that string as the reason.
  Reply storeReply(const RecordedRequest& request);

  // The stored source text, exactly as it was received.
  std::optional<std::string> document(std::string_view index, std::string_view id) const;
  std::size_t documentCount(std::string_view index) const;  // 0 when absent
  // Every index that ever held a document (until clearDocuments()), sorted.
  std::vector<std::string> indices() const;
  // Stores (or replaces) a document as an index request would. Throws
  // std::invalid_argument when `source` is not a JSON object.
  void putDocument(std::string_view index, std::string_view id, std::string source);
  void clearDocuments();  // every index and document

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  void clearRequests();
  // True once at least n requests are recorded; false after `timeout`.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  std::size_t connectionsAccepted() const;
  std::size_t inFlight() const;     // requests read and not yet answered
  std::size_t maxInFlight() const;  // the highest inFlight() seen
  // Closes the connections that are waiting for their next request (or are
  // just sending an answer, closed right after it), as a server does with idle
  // keep-alive connections. Returns once they are closed. Connections whose
  // request is being handled (delay, Hang) stay open.
  void closeIdleConnections();

 private:
  struct Connection;
  struct DocumentStore;
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  void reapFinishedConnections();
  Reply indexDocumentReply(std::string_view index, std::optional<std::string> id,
                           std::string source);
  Reply getDocumentReply(std::string_view index, std::string_view id) const;
  Reply deleteDocumentReply(std::string_view index, std::string_view id);
  Reply bulkReply(const RecordedRequest& request, std::string_view default_index);
  Reply reindexReply(std::string_view body);
  bool sleepUnlessStopping(std::chrono::milliseconds delay);
  void waitUntilStopping();

  std::uint16_t port_;
  int listen_fd_ = -1;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool running_ = false;
  bool stopping_ = false;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_accepted_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::list<std::shared_ptr<Connection>> connections_;
  std::unique_ptr<DocumentStore> store_;
};

// A search answer shaped like Elasticsearch 8's. `hits_json_array` is a JSON
// array of hit objects (with "_index", "_id", "_score", "_source", ...);
// max_score is the highest "_score" among them, null when there is none.
// Throws std::invalid_argument when `hits_json_array` is not a JSON array.
std::string searchReply(std::uint64_t total, std::string_view hits_json_array = "[]");

// An error body shaped like Elasticsearch's:
// {"error":{"root_cause":[{"type":..,"reason":..}],"type":..,"reason":..},"status":..}
std::string errorReply(unsigned status, std::string_view type, std::string_view reason);

}  // namespace search::test
