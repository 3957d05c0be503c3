/*
 * Runs an HTTP server on the loopback interface that answers tests the way a small part of an
 * Elasticsearch node would. It records every request and answers it either from a handler the test
 * installs or from storeReply. storeReply routes single-document, bulk and reindex paths to an
 * in-memory DocumentStore, and defaultReply covers the root info request, empty searches and 404s.
 * One accept thread starts a blocking thread per connection. Each such thread parses requests with
 * Beast, then applies the reply's delay and action (drop, hang or close) before writing. A single
 * mutex_ guards the store, the request log and the per-connection flags, and changed_ wakes
 * waiters on new requests, closed connections and stop().
 */
#include "tests/support/es_stand_in.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <stdexcept>
#include <variant>

namespace search::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Compares ASCII letters without regard to case, as HTTP field names are compared. The
// four-iterator std::equal returns false when the lengths differ, and the cast to unsigned char
// keeps tolower defined for bytes above 127.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Body that defaultReply sends for GET or HEAD on "/".
constexpr std::string_view kInfoBody = R"({
  "name" : "es-stand-in",
  "cluster_name" : "search-test",
  "cluster_uuid" : "hK3Lr8OKRcm0PYZc9vVPZA",
  "version" : {
    "number" : "8.11.0",
    "build_flavor" : "default",
    "build_type" : "docker",
    "build_hash" : "d9ec3fa628c7b0ba3d25692e277ba26814820b20",
    "build_date" : "2023-11-04T10:04:57.184859352Z",
    "build_snapshot" : false,
    "lucene_version" : "9.8.0",
    "minimum_wire_compatibility_version" : "7.17.0",
    "minimum_index_compatibility_version" : "7.0.0"
  },
  "tagline" : "You Know, for Search"
})";

// "/{index}/_search", with an optional query string.
bool isSearchPath(std::string_view target) {
  // The query string is dropped first, so "/logs/_search?size=5" gives the path "/logs/_search"
  // and the index "logs". The size test needs at least one index character: "/_search" is
  // rejected, and so is "//_search", whose size of 9 is not above 8 + 1. An index holding '/', as
  // in "/a/b/_search", fails at the last check.
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view suffix = "/_search";
  if (path.size() <= suffix.size() + 1 || path.front() != '/' || !path.ends_with(suffix)) {
    return false;
  }
  std::string_view index = path.substr(1, path.size() - 1 - suffix.size());
  return index.find('/') == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

std::string searchReply(std::uint64_t total, std::string_view hits_json_array) {
  boost::system::error_code ec;
  json::value hits = json::parse(hits_json_array, ec);
  // Throws std::invalid_argument when the text does not parse or is not an array, so a mistake in
  // a test shows up at once rather than as a strange reply.
  if (ec || !hits.is_array()) {
    throw std::invalid_argument("searchReply: hits must be a JSON array");
  }

  // max_score is the largest numeric "_score" among the hits; hits that are not objects, or lack a
  // number score, are skipped. For scores 1.5 and 3 the result is 3. With no scored hit it stays
  // the JSON literal null.
  bool have_score = false;
  double max_score = 0;
  for (const auto& hit : hits.as_array()) {
    const auto* object = hit.if_object();
    const json::value* score = object ? object->if_contains("_score") : nullptr;
    if (score == nullptr || !score->is_number()) {
      continue;
    }
    double s = score->to_number<double>();
    if (!have_score || s > max_score) {
      max_score = s;
    }
    have_score = true;
  }
  std::string max_text = "null";
  if (have_score) {
    char buf[64];
    // std::to_chars writes the shortest text that reads back as the same double, which fits easily
    // in 64 bytes.
    auto [end, err] = std::to_chars(buf, buf + sizeof buf, max_score);
    (void)err;
    max_text.assign(buf, end);
  }

  // The envelope is joined as text rather than serialized, so `total` appears as hits.total.value
  // with relation "eq" next to the caller's hits.
  std::string body =
      R"({"took":1,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},)"
      R"("hits":{"total":{"value":)";
  body += std::to_string(total);
  body += R"(,"relation":"eq"},"max_score":)";
  body += max_text;
  body += R"(,"hits":)";
  body += hits_json_array;  // verbatim, so callers see their own number formatting
  body += "}}";
  return body;
}

// The single root_cause repeats the top-level type and reason, and the numeric status sits beside
// the "error" object.
std::string errorReply(unsigned status, std::string_view type, std::string_view reason) {
  json::object cause{{"type", type}, {"reason", reason}};
  json::object error{{"root_cause", json::array{cause}}, {"type", type}, {"reason", reason}};
  return json::serialize(json::object{{"error", std::move(error)}, {"status", status}});
}

// ---------------------------------------------------------------------------
// Recorded requests

bool EsStandIn::RecordedRequest::hasHeader(std::string_view name) const {
  // hasHeader exists because header() returns an empty string both for a missing field and for an
  // empty one. header() gives the first matching field when a name repeats.
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::string EsStandIn::RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) {
      return value;
    }
  }
  return {};
}

// Only the root path with GET or HEAD, and a search path with POST or GET, get 200. The search
// answer has total 0 and searchReply's default hits. Every other request gets a 404
// resource_not_found_exception body that names its target and method.
EsStandIn::Reply EsStandIn::defaultReply(const RecordedRequest& request) {
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path == "/" && (request.method == "GET" || request.method == "HEAD")) {
    return Reply{.status = 200, .body = std::string(kInfoBody)};
  }
  if (isSearchPath(request.target) && (request.method == "POST" || request.method == "GET")) {
    return Reply{.status = 200, .body = searchReply(0)};
  }
  return Reply{.status = 404,
               .body = errorReply(404, "resource_not_found_exception",
                                  "no handler found for uri [" + request.target + "] and method [" +
                                      request.method + "]")};
}

// ---------------------------------------------------------------------------
// Document store

namespace {

// Why a document was not written, as Elasticsearch reports it.
struct Refusal {
  // HTTP status for the failed item, or for the whole request when it is a single-document write.
  unsigned status;
  std::string type;
  std::string reason;
};

// Documents must be JSON objects; a top-level string "__fail" lets a test
// make one document fail on purpose.
std::optional<Refusal> refuseSource(std::string_view source) {
  // Anything that is not a JSON object is refused with 400 "failed to parse". When the object
  // holds a string "__fail", that string becomes the reason, so {"__fail":"boom"} gives 400 with
  // reason "boom". A "__fail" that is not a string is ignored.
  boost::system::error_code ec;
  json::value parsed = json::parse(source, ec);
  if (ec || !parsed.is_object()) {
    return Refusal{400, "mapper_parsing_exception", "failed to parse"};
  }
  const json::value* fail = parsed.as_object().if_contains("__fail");
  if (fail != nullptr && fail->is_string()) {
    return Refusal{400, "mapper_parsing_exception", std::string(fail->as_string())};
  }
  return std::nullopt;
}

// Returns -1 for any character that is not a hex digit, in either letter case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nullopt when an escape is cut short or not hex.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the '%'. For "a%4", i is 1 and i + 2 is 3, which is not below the
    // size 3, so the text is refused.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    int high = hexDigit(text[i + 1]);
    int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Decoding happens after the path is split, so an
    // encoded slash stays inside its segment.
    out += static_cast<char>(high * 16 + low);
    // Skips the two hex digits; the loop's ++i then moves past the escape.
    i += 2;
  }
  return out;
}

// Always returns at least one segment and keeps empty ones: "a//b" gives "a", "", "b"; "a/" gives
// "a", ""; "" gives one empty segment. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return segments;
    }
    path.remove_prefix(slash + 1);
  }
}

// Empty text counts as blank. '\r' is included so that an empty line ending in CRLF is skipped
// too.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

EsStandIn::Reply errorAnswer(unsigned status, std::string_view type, std::string_view reason) {
  return EsStandIn::Reply{.status = status, .body = errorReply(status, type, reason)};
}

EsStandIn::Reply badPercentEncoding(std::string_view segment) {
  return errorAnswer(400, "illegal_argument_exception",
                     "invalid percent-encoding in path segment [" + std::string(segment) + "]");
}

// The _shards block that every successful write outcome reports.
json::object shards() { return json::object{{"total", 2}, {"successful", 1}, {"failed", 0}}; }

// One bulk operation, parsed and checked before anything is written.
struct BulkAction {
  // When id is empty, apply() picks an automatic id. source stays empty for delete. refusal is set
  // while parsing, so a bad document fails only its own item and the other actions are still
  // written.
  std::string kind;  // index, create or delete
  std::string index;
  std::optional<std::string> id;
  std::string source;
  std::optional<Refusal> refusal;
};

// The actions of an NDJSON bulk body, or the reply that rejects the whole
// request. Lines alternate action and source ("delete" has no source).
std::variant<std::vector<BulkAction>, EsStandIn::Reply> parseBulk(std::string_view body,
                                                                  std::string_view default_index) {
  // Every check in this function rejects the whole request before anything is written. The body
  // must end with a newline.
  if (body.empty()) {
    return errorAnswer(400, "parse_exception", "request body is required");
  }
  if (body.back() != '\n') {
    return errorAnswer(400, "illegal_argument_exception",
                       "The bulk request must be terminated by a newline [\\n]");
  }
  std::size_t pos = 0;
  std::size_t line = 0;
  // Returns the text up to the next '\n' and counts lines from 1 for the messages. min() clamps a
  // missing newline to the end of the body. After the last line pos equals the size, so the next
  // call returns nullopt.
  auto nextLine = [&]() -> std::optional<std::string_view> {
    if (pos >= body.size()) {
      return std::nullopt;
    }
    std::size_t end = std::min(body.find('\n', pos), body.size());
    std::string_view text = body.substr(pos, end - pos);
    pos = end + 1;
    ++line;
    return text;
  };
  auto malformed = [&](std::string_view what) {
    return errorAnswer(
        400, "x_content_parse_exception",
        "Malformed action/metadata line [" + std::to_string(line) + "], " + std::string(what));
  };
  auto invalid = [](std::string_view what) {
    return errorAnswer(400, "action_request_validation_exception",
                       "Validation Failed: 1: " + std::string(what) + ";");
  };

  std::vector<BulkAction> actions;
  // Blank lines are skipped only where an action line is expected. A source line is taken as it
  // stands, so a blank source is later refused as "failed to parse".
  while (auto action_line = nextLine()) {
    if (isBlank(*action_line)) {
      continue;
    }
    boost::system::error_code ec;
    json::value parsed = json::parse(*action_line, ec);
    const json::object* action = ec ? nullptr : parsed.if_object();
    // The action line must be an object with exactly one key whose value is an object, such as
    // {"index":{"_index":"a"}}. {"index":{},"x":1} is malformed.
    if (action == nullptr || action->size() != 1 || !action->begin()->value().is_object()) {
      return malformed("expected an object with one action holding an object");
    }
    BulkAction op;
    op.kind = std::string(action->begin()->key());
    // update is caught before the general check on the kind, so the message names it as
    // unsupported rather than as unknown.
    if (op.kind == "update") {
      return errorAnswer(400, "illegal_argument_exception",
                         "the stand-in does not support the bulk [update] action (line [" +
                             std::to_string(line) + "])");
    }
    if (op.kind != "index" && op.kind != "create" && op.kind != "delete") {
      return errorAnswer(400, "illegal_argument_exception",
                         "Malformed action/metadata line [" + std::to_string(line) +
                             "], expected field [create], [delete], [index] or [update] but "
                             "found [" +
                             op.kind + "]");
    }
    const json::object& meta = action->begin()->value().as_object();
    // An "_index" in the metadata overrides the index from the URL. For "/_bulk" the default is
    // empty, so an action without "_index" is then refused with "index is missing".
    op.index = std::string(default_index);
    if (const json::value* index = meta.if_contains("_index")) {
      if (!index->is_string()) {
        return malformed("[_index] must be a string");
      }
      op.index = std::string(index->as_string());
    }
    if (const json::value* id = meta.if_contains("_id")) {
      if (!id->is_string()) {
        return malformed("[_id] must be a string");
      }
      op.id = std::string(id->as_string());
    }
    if (op.index.empty()) {
      return invalid("index is missing");
    }
    // delete needs an id and takes no source line. index and create always take the next line as
    // their source, whatever it holds.
    if (op.kind == "delete") {
      if (!op.id) {
        return invalid("id is missing");
      }
    } else {
      auto source_line = nextLine();
      if (!source_line) {
        return invalid("source is missing");
      }
      op.source = std::string(*source_line);
      op.refusal = refuseSource(op.source);
    }
    actions.push_back(std::move(op));
  }
  // A body made only of blank lines ends here.
  if (actions.empty()) {
    return invalid("no requests added");
  }
  return actions;
}

bool isBulkContentType(std::string_view content_type) {
  // Parameters after ';' and trailing spaces are dropped, so "application/x-ndjson; charset=UTF-8"
  // matches. Leading spaces are not trimmed, and an empty value fails.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') {
    media.remove_suffix(1);
  }
  return equalsIgnoreCase(media, "application/x-ndjson") ||
         equalsIgnoreCase(media, "application/json");
}

}  // namespace

// Every use shown here runs under EsStandIn::mutex_. The std::less<> comparators let string_view
// keys be looked up without building a std::string.
struct EsStandIn::DocumentStore {
  struct Document {
    std::string source;
    // Starts at 0 and write() increments it, so a first write gives version 1.
    std::uint64_t version = 0;
    std::uint64_t seq_no = 0;
  };
  struct Index {
    std::map<std::string, Document, std::less<>> documents;
    // Per-index counter that each write and each delete on an existing index consumes.
    std::uint64_t next_seq_no = 0;
  };

  // What one write did, in the terms of Elasticsearch's write replies.
  struct Outcome {
    std::string index;
    std::string id;
    unsigned status = 200;
    // Set to created or updated by write(), and to deleted or not_found by remove(). A refused
    // outcome leaves it empty.
    std::string result;  // created, updated, deleted or not_found
    std::uint64_t version = 1;
    std::uint64_t seq_no = 0;
    std::optional<Refusal> refusal;

    // A refused outcome reports its status and an error object, with no version or result. Other
    // outcomes leave out the status, which bulkReply adds and single-document replies send as the
    // HTTP status.
    json::object fields() const {
      if (refusal) {
        return json::object{
            {"_index", index},
            {"_id", id},
            {"status", status},
            {"error", json::object{{"type", refusal->type}, {"reason", refusal->reason}}}};
      }
      return json::object{{"_index", index},   {"_id", id},           {"_version", version},
                          {"result", result},  {"_shards", shards()}, {"_seq_no", seq_no},
                          {"_primary_term", 1}};
    }
  };

  std::map<std::string, Index, std::less<>> indices;
  std::uint64_t next_auto_id = 1;

  // Returns nullptr for an unknown index and never creates one.
  const Index* find(std::string_view name) const {
    auto it = indices.find(name);
    return it == indices.end() ? nullptr : &it->second;
  }

  // Builds "auto-N" from a counter shared by all indices, skipping ids already in the target
  // index. If a test stored "auto-1" itself, the first call returns "auto-2".
  std::string newId(std::string_view index) {
    const Index* existing = find(index);
    for (;;) {
      std::string id = "auto-" + std::to_string(next_auto_id++);
      if (existing == nullptr || !existing->documents.contains(id)) {
        return id;
      }
    }
  }

  // Stores `source`, which the caller has checked. `create_only` refuses to
  // replace a document, as the create operation does.
  Outcome write(std::string_view index, std::string_view id, std::string source, bool create_only) {
    // try_emplace creates the index on its first write. A create that meets an existing id gets
    // 409 with that document's version, and the store is left unchanged.
    Outcome outcome{.index = std::string(index), .id = std::string(id)};
    Index& target = indices.try_emplace(std::string(index)).first->second;
    auto existing = target.documents.find(id);
    if (existing != target.documents.end() && create_only) {
      outcome.status = 409;
      outcome.refusal = Refusal{409, "version_conflict_engine_exception",
                                "[" + std::string(id) +
                                    "]: version conflict, document already exists (current "
                                    "version [" +
                                    std::to_string(existing->second.version) + "])"};
      return outcome;
    }
    bool created = existing == target.documents.end();
    // A new id is inserted with version 0, which the increment raises to 1. A second write to the
    // same id gives version 2, status 200 and "updated", with the index's next seq_no.
    Document& document = created ? target.documents[std::string(id)] : existing->second;
    document.source = std::move(source);
    ++document.version;
    document.seq_no = target.next_seq_no++;
    outcome.status = created ? 201 : 200;
    outcome.result = created ? "created" : "updated";
    outcome.version = document.version;
    outcome.seq_no = document.seq_no;
    return outcome;
  }

  Outcome remove(std::string_view index, std::string_view id) {
    Outcome outcome{.index = std::string(index), .id = std::string(id)};
    // A missing index gives 404 and is not created.
    auto target = indices.find(index);
    if (target == indices.end()) {
      outcome.status = 404;
      outcome.result = "not_found";
      return outcome;
    }
    // The seq_no is taken even when the document is missing.
    outcome.seq_no = target->second.next_seq_no++;
    auto document = target->second.documents.find(id);
    if (document == target->second.documents.end()) {
      outcome.status = 404;
      outcome.result = "not_found";
      return outcome;
    }
    outcome.result = "deleted";
    // Reports the old version plus one. The entry is erased, so writing the same id again later
    // starts over at version 1.
    outcome.version = document->second.version + 1;
    target->second.documents.erase(document);
    return outcome;
  }

  Outcome apply(const BulkAction& action) {
    // An automatic id is chosen even for a refused action, so its item still names an id. A
    // refused action writes nothing.
    std::string id = action.id ? *action.id : newId(action.index);
    if (action.refusal) {
      return Outcome{.index = action.index,
                     .id = std::move(id),
                     .status = action.refusal->status,
                     .refusal = action.refusal};
    }
    if (action.kind == "delete") {
      return remove(action.index, id);
    }
    return write(action.index, id, action.source, action.kind == "create");
  }
};

// "POST /_reindex" goes to reindexReply. "/_bulk" and "/{index}/_bulk" take POST or PUT.
// "/{index}/_doc/{id}" takes PUT or POST to write, GET or HEAD to read, and DELETE to remove.
// "POST /{index}/_doc" writes with an automatic id. Everything else goes to defaultReply.
EsStandIn::Reply EsStandIn::storeReply(const RecordedRequest& request) {
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  // A target that does not start with '/' cannot match any store path, so it goes to defaultReply.
  if (!path.starts_with('/')) {
    return defaultReply(request);
  }
  const std::vector<std::string_view> raw = splitPath(path.substr(1));
  const std::string& method = request.method;

  if (raw.size() == 1 && raw[0] == "_reindex" && method == "POST") {
    return reindexReply(request.body);
  }
  bool bulk = (raw.size() == 1 && raw[0] == "_bulk") ||
              (raw.size() == 2 && raw[1] == "_bulk" && !raw[0].empty());
  if (bulk && (method == "POST" || method == "PUT")) {
    std::optional<std::string> default_index =
        raw.size() == 2 ? percentDecode(raw[0]) : std::string();
    if (!default_index) {
      return badPercentEncoding(raw[0]);
    }
    return bulkReply(request, *default_index);
  }

  // with_id matches any method; methods not handled below fall through to defaultReply at the end.
  bool with_id = raw.size() == 3 && raw[1] == "_doc" && !raw[0].empty() && !raw[2].empty();
  bool without_id = raw.size() == 2 && raw[1] == "_doc" && !raw[0].empty() && method == "POST";
  if (!with_id && !without_id) {
    return defaultReply(request);
  }
  std::optional<std::string> index = percentDecode(raw[0]);
  if (!index) {
    return badPercentEncoding(raw[0]);
  }
  if (without_id) {
    return indexDocumentReply(*index, std::nullopt, request.body);
  }
  std::optional<std::string> id = percentDecode(raw[2]);
  if (!id) {
    return badPercentEncoding(raw[2]);
  }
  if (method == "PUT" || method == "POST") {
    return indexDocumentReply(*index, std::move(id), request.body);
  }
  if (method == "GET" || method == "HEAD") {
    return getDocumentReply(*index, *id);
  }
  if (method == "DELETE") {
    return deleteDocumentReply(*index, *id);
  }
  return defaultReply(request);
}

EsStandIn::Reply EsStandIn::indexDocumentReply(std::string_view index,
                                               std::optional<std::string> id, std::string source) {
  // The source is checked before the lock is taken, and a refused document leaves the store
  // untouched. PUT and POST both replace an existing document: 201 on the first write, then 200.
  if (auto refusal = refuseSource(source)) {
    return errorAnswer(refusal->status, refusal->type, refusal->reason);
  }
  DocumentStore::Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    // The automatic id is chosen under the same lock as the write, so two concurrent POSTs cannot
    // pick the same id.
    std::string key = id ? std::move(*id) : store_->newId(index);
    outcome = store_->write(index, key, std::move(source), false);
  }
  return Reply{.status = outcome.status, .body = json::serialize(outcome.fields())};
}

EsStandIn::Reply EsStandIn::getDocumentReply(std::string_view index, std::string_view id) const {
  bool index_exists = false;
  std::optional<DocumentStore::Document> found;
  {
    // The document is copied under the lock, and the reply is built after the lock is released.
    std::lock_guard lock(mutex_);
    if (const auto* stored = store_->find(index)) {
      index_exists = true;
      if (auto it = stored->documents.find(id); it != stored->documents.end()) {
        found = it->second;
      }
    }
  }
  // A missing index gives an index_not_found_exception error. A missing document in an existing
  // index gives the 404 "found": false shape instead.
  if (!index_exists) {
    return errorAnswer(404, "index_not_found_exception",
                       "no such index [" + std::string(index) + "]");
  }
  if (!found) {
    return Reply{
        .status = 404,
        .body = json::serialize(json::object{{"_index", index}, {"_id", id}, {"found", false}})};
  }
  // The metadata is serialized, then its closing brace is dropped and the stored source appended,
  // as in ..."found":true,"_source":{...}}.
  std::string body = json::serialize(json::object{{"_index", index},
                                                  {"_id", id},
                                                  {"_version", found->version},
                                                  {"_seq_no", found->seq_no},
                                                  {"_primary_term", 1},
                                                  {"found", true}});
  // The source goes back byte for byte, as Elasticsearch returns it.
  body.pop_back();
  body += R"(,"_source":)";
  body += found->source;
  body += '}';
  return Reply{.status = 200, .body = std::move(body)};
}

EsStandIn::Reply EsStandIn::deleteDocumentReply(std::string_view index, std::string_view id) {
  DocumentStore::Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Gives 200 with "deleted", or 404 with "not_found"; in both cases the outcome's fields form
    // the body.
    outcome = store_->remove(index, id);
  }
  return Reply{.status = outcome.status, .body = json::serialize(outcome.fields())};
}

EsStandIn::Reply EsStandIn::bulkReply(const RecordedRequest& request,
                                      std::string_view default_index) {
  // A missing header reads as "", so the reply is 406 with "Content-Type header [] is not
  // supported".
  std::string content_type = request.header("Content-Type");
  if (!isBulkContentType(content_type)) {
    return Reply{.status = 406,
                 .body = json::serialize(json::object{
                     {"error", "Content-Type header [" + content_type + "] is not supported"},
                     {"status", 406}})};
  }
  // The whole body is parsed before the lock is taken, so a malformed body writes nothing.
  auto parsed = parseBulk(request.body, default_index);
  if (auto* rejected = std::get_if<Reply>(&parsed)) {
    return std::move(*rejected);
  }
  const auto& actions = std::get<std::vector<BulkAction>>(parsed);

  std::vector<DocumentStore::Outcome> outcomes;
  outcomes.reserve(actions.size());
  {
    // All actions are applied under one lock hold, so no other request can see or change the store
    // partway through a bulk request.
    std::lock_guard lock(mutex_);
    for (const auto& action : actions) {
      outcomes.push_back(store_->apply(action));
    }
  }

  bool errors = false;
  json::array items;
  items.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    json::object item = outcomes[i].fields();
    // Successful items get their status here because fields() leaves it out; refused items already
    // carry theirs.
    if (!outcomes[i].refusal) {
      item["status"] = outcomes[i].status;
    }
    // "errors" becomes true if any item was refused, including 409 conflicts, while the HTTP
    // status stays 200.
    errors = errors || outcomes[i].refusal.has_value();
    // Each item is keyed by its action, as in {"create":{...}}.
    items.push_back(json::object{{actions[i].kind, std::move(item)}});
  }
  return Reply{.status = 200,
               .body = json::serialize(
                   json::object{{"took", 1}, {"errors", errors}, {"items", std::move(items)}})};
}

EsStandIn::Reply EsStandIn::reindexReply(std::string_view body) {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) {
    return errorAnswer(400, "x_content_parse_exception", "the body must be a JSON object");
  }
  // Reads "source.index" or "dest.index". A missing section or a non-string index gives "", which
  // the checks below reject.
  auto indexOf = [&](std::string_view part) -> std::string {
    const auto* section = parsed.as_object().if_contains(part);
    const auto* index =
        section && section->is_object() ? section->as_object().if_contains("index") : nullptr;
    return index && index->is_string() ? std::string(index->as_string()) : std::string();
  };
  std::string source = indexOf("source");
  std::string dest = indexOf("dest");
  auto invalid = [](std::string_view what) {
    return errorAnswer(400, "action_request_validation_exception",
                       "Validation Failed: 1: " + std::string(what) + ";");
  };
  if (source.empty()) {
    return invalid("use _all if you really want to copy from all existing indexes");
  }
  if (dest.empty()) {
    return invalid("index must be specified");
  }
  // Copying an index onto itself is refused before the store is touched.
  if (source == dest) {
    return invalid("reindex cannot write into an index its reading from [" + source + "]");
  }

  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  {
    // The copy runs under one lock. Every document goes through write() without create_only, so
    // documents already in dest are replaced and counted as updated. Ids and sources carry over,
    // but versions restart in the destination index.
    std::lock_guard lock(mutex_);
    const auto* from = store_->find(source);
    if (from == nullptr) {
      return errorAnswer(404, "index_not_found_exception", "no such index [" + source + "]");
    }
    auto documents = from->documents;  // the loop below writes into the store
    for (auto& [id, document] : documents) {
      auto outcome = store_->write(dest, id, std::move(document.source), false);
      (outcome.result == "created" ? created : updated) += 1;
    }
  }
  std::uint64_t total = created + updated;
  // Built by hand: "requests_per_second" is the float -1.0 in Elasticsearch's answer.
  std::string reply = R"({"took":1,"timed_out":false,"total":)" + std::to_string(total) +
                      R"(,"updated":)" + std::to_string(updated) + R"(,"created":)" +
                      std::to_string(created) + R"(,"deleted":0,"batches":)" +
                      std::to_string((total + 999) / 1000) +
                      R"(,"version_conflicts":0,"noops":0,"retries":{"bulk":0,"search":0},)"
                      R"("throttled_millis":0,"requests_per_second":-1.0,)"
                      R"("throttled_until_millis":0,"failures":[]})";
  return Reply{.status = 200, .body = std::move(reply)};
}

// Returns a copy of the stored source text, or nullopt when the index or the id is unknown.
std::optional<std::string> EsStandIn::document(std::string_view index, std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto* stored = store_->find(index);
  if (stored == nullptr) {
    return std::nullopt;
  }
  auto it = stored->documents.find(id);
  if (it == stored->documents.end()) {
    return std::nullopt;
  }
  return it->second.source;
}

std::size_t EsStandIn::documentCount(std::string_view index) const {
  std::lock_guard lock(mutex_);
  const auto* stored = store_->find(index);
  // An unknown index counts as 0.
  return stored == nullptr ? 0 : stored->documents.size();
}

// Names come out in sorted order, because indices is a std::map. An index emptied by deletes is
// still listed, since only clearDocuments removes indices.
std::vector<std::string> EsStandIn::indices() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(store_->indices.size());
  for (const auto& [name, index] : store_->indices) {
    names.push_back(name);
  }
  return names;
}

// Seeds the store directly: no request is recorded and "__fail" has no effect, but the source must
// still be a JSON object or std::invalid_argument is thrown. The index is created when needed.
void EsStandIn::putDocument(std::string_view index, std::string_view id, std::string source) {
  boost::system::error_code ec;
  json::value parsed = json::parse(source, ec);
  if (ec || !parsed.is_object()) {
    throw std::invalid_argument("putDocument: the source must be a JSON object");
  }
  std::lock_guard lock(mutex_);
  store_->write(index, id, std::move(source), false);
}

// Also resets the automatic-id counter. The request log and the handler are left as they are.
void EsStandIn::clearDocuments() {
  std::lock_guard lock(mutex_);
  *store_ = DocumentStore{};
}

// ---------------------------------------------------------------------------
// Server

struct EsStandIn::Connection {
  // Shared between connections_ and its own serve thread; stop() and closeIdleConnections() read
  // its flags.
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::thread thread;
  // Guarded by EsStandIn::mutex_.
  bool idle = false;     // blocked waiting for the next request
  bool writing = false;  // sending an answer; idle right after unless closing
  bool close_after_write = false;
  // Once this is set, the native handle must not be shut down again, because the descriptor may
  // already belong to another socket.
  bool closed = false;    // socket closed; its descriptor may be reused
  bool finished = false;  // the thread is about to end and can be joined
};

namespace {
// Created on first use as a function-local static, so its creation is thread-safe.
asio::io_context& blockingIoContext() {
  // Blocking socket operations never touch the context's queue, so one shared
  // context serves all stand-ins and threads.
  static asio::io_context io;
  return io;
}
}  // namespace

// The server is listening when the constructor returns. start() throws std::runtime_error if the
// socket cannot be created or bound.
EsStandIn::EsStandIn(std::uint16_t port) : port_(port), store_(std::make_unique<DocumentStore>()) {
  start();
}

// The destructor stops the server, which joins every thread it started.
EsStandIn::~EsStandIn() { stop(); }

std::string EsStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void EsStandIn::start() {
  std::lock_guard lock(mutex_);
  // A second start() while running does nothing.
  if (running_) {
    return;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("EsStandIn: socket() failed");
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    throw std::runtime_error("EsStandIn: cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname reads the port actually bound, so a requested port of 0 becomes the one the kernel
  // chose, and url() reports that port.
  port_ = ntohs(addr.sin_port);

  listen_fd_ = fd;
  stopping_ = false;
  running_ = true;
  // The accept thread starts last, once listen_fd_ is set.
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

void EsStandIn::stop() {
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      return;
    }
    // After this flag is set, the accept thread adds no connection and serve threads stop before
    // reading again.
    stopping_ = true;
    // shutdown() wakes the threads blocked in accept() and read(); close()
    // alone would not.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Sockets that serve already closed are skipped, because their descriptors may have been
    // reused.
    for (auto& c : connections_) {
      if (!c->closed) {
        ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      }
    }
  }
  // Wakes serve threads in sleepUnlessStopping or waitUntilStopping, so delayed and hanging
  // replies end at once.
  changed_.notify_all();
  // The accept thread is joined before connections_ is taken, so no connection can be added after
  // the swap. The connection threads are joined outside the lock, because serve takes mutex_ on
  // its way out.
  accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    c->thread.join();
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard lock(mutex_);
  // stopping_ stays true until the next start(). That start() binds to the port found above rather
  // than to the one first requested.
  in_flight_ = 0;
  running_ = false;
}

void EsStandIn::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are retried; any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // shut down by stop()
    }
    // Connections whose threads have ended are joined before each new one is added, so the list
    // does not grow with dead threads.
    reapFinishedConnections();
    auto connection = std::make_shared<Connection>(blockingIoContext());
    boost::system::error_code ec;
    connection->socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;  // the socket closes with `connection`
    }
    ++connections_accepted_;
    connections_.push_back(connection);
    // The thread is created while the lock is held, so stop() never takes a connection whose
    // thread is not yet set.
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
}

void EsStandIn::reapFinishedConnections() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->finished) {
        // splice moves the list node without copying it. The joins happen after the lock is
        // released, so other threads are not held up while these threads end.
        finished.splice(finished.end(), connections_, it);
      }
      it = next;
    }
  }
  for (auto& c : finished) {
    c->thread.join();
  }
}

// Returns true when the whole delay passed and false when stop() cut it short. If stopping_ is
// already set, it returns false at once, even for a zero delay.
bool EsStandIn::sleepUnlessStopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void EsStandIn::waitUntilStopping() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_; });
}

void EsStandIn::serve(const std::shared_ptr<Connection>& connection) {
  auto& socket = connection->socket;
  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
      // The connection counts as idle only when no bytes of a following request are already
      // buffered.
      connection->idle = buffer.size() == 0;
    }
    http::request_parser<http::string_body> parser;
    // Bodies are limited to 64 MiB (64 << 20 bytes) and headers to 64 KiB; a larger request ends
    // the connection through the read error.
    parser.body_limit(std::uint64_t{64} << 20);
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    {
      std::lock_guard lock(mutex_);
      connection->idle = false;
    }
    // End of stream, a parse error, or the shutdown from stop() all end the loop, and the
    // connection is closed below.
    if (ec) {
      break;
    }

    auto request = parser.release();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    recorded.body = std::move(request.body());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the handler runs. The handler is copied under the lock, so
      // a setHandler() during the call does not affect this request.
      requests_.push_back(recorded);
      handler = handler_;
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
    }
    // Wakes waitForRequests.
    changed_.notify_all();

    Reply reply;
    try {
      reply = handler ? handler(recorded) : storeReply(recorded);
    } catch (const std::exception& e) {
      // An exception thrown by a handler becomes a 500 whose reason is e.what().
      reply = Reply{.status = 500, .body = errorReply(500, "stand_in_handler_exception", e.what())};
    }

    bool keep_alive = false;
    // The delay applies to every action. When stop() interrupts it, nothing is sent. Hang then
    // waits until stop(), and Drop sends nothing; in both cases keep_alive stays false and the
    // connection closes.
    if (sleepUnlessStopping(reply.delay)) {
      if (reply.action == Reply::Action::Hang) {
        waitUntilStopping();
      } else if (reply.action != Reply::Action::Drop) {
        http::response<http::string_body> response;
        response.version(request.version());
        response.result(reply.status);
        response.set("X-Elastic-Product", "Elasticsearch");
        response.set(http::field::content_type, "application/json");
        keep_alive = request.keep_alive() && reply.action != Reply::Action::CloseAfterRespond;
        response.keep_alive(keep_alive);
        // Content-Type or X-Elastic-Product set by the reply replaces the default rather than
        // adding a second field. Other reply headers are appended as given, so a repeated name is
        // sent repeatedly.
        for (const auto& [name, value] : reply.headers) {
          if (equalsIgnoreCase(name, "Content-Type") ||
              equalsIgnoreCase(name, "X-Elastic-Product")) {
            response.erase(name);
          }
        }
        for (const auto& [name, value] : reply.headers) {
          response.insert(name, value);
        }
        response.body() = std::move(reply.body);
        response.prepare_payload();
        if (request.method() == http::verb::head) {
          // The length of the body a GET would get, without the body.
          auto length = response.body().size();
          response.body().clear();
          response.content_length(length);
        }
        {
          std::lock_guard lock(mutex_);
          // closeIdleConnections() sees this flag and asks for a close after the write instead of
          // skipping the connection.
          connection->writing = true;
        }
        http::write(socket, response, ec);
        if (ec) {
          keep_alive = false;
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      connection->writing = false;
      if (connection->close_after_write) {
        keep_alive = false;
      }
      // Idle from here on, without a gap closeIdleConnections() could miss.
      connection->idle = keep_alive && buffer.size() == 0;
    }
    if (!keep_alive) {
      break;
    }
  }

  {
    // The socket is closed and marked closed under one lock, so stop() and closeIdleConnections()
    // never shut down its descriptor afterwards.
    std::lock_guard lock(mutex_);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    connection->closed = true;
    connection->finished = true;
  }
  // Wakes closeIdleConnections(), which waits for connections to be marked closed.
  changed_.notify_all();
}

void EsStandIn::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// With no handler, requests are answered by storeReply.
void EsStandIn::resetHandler() { setHandler(nullptr); }

std::vector<EsStandIn::RecordedRequest> EsStandIn::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy in arrival order.
  return requests_;
}

std::size_t EsStandIn::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void EsStandIn::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool EsStandIn::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true once at least n requests are recorded since the last clearRequests(), and false
  // when the time-out passes first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t EsStandIn::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return connections_accepted_;
}

std::size_t EsStandIn::inFlight() const {
  std::lock_guard lock(mutex_);
  // Counts requests whose handler has started and whose answer is not finished, including those in
  // a delay or a hang.
  return in_flight_;
}

std::size_t EsStandIn::maxInFlight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

void EsStandIn::closeIdleConnections() {
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> closing;
  for (auto& c : connections_) {
    if (c->closed) {
      continue;
    }
    // Idle connections are shut down now, and writing ones close once their answer is sent.
    // Connections still in a handler or a delay are left open.
    if (c->idle) {
      ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      closing.push_back(c);
    } else if (c->writing) {
      // Its client may already hold the whole answer and count the
      // connection as idle.
      c->close_after_write = true;
      closing.push_back(c);
    }
  }
  // Waits up to 5 s for the listed connections to be marked closed and reports nothing on a
  // time-out. wait_for releases mutex_, which serve needs in order to finish.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::all_of(closing.begin(), closing.end(), [](const auto& c) { return c->closed; });
  });
}

}  // namespace search::test
