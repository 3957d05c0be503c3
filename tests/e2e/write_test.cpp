/*
 * Drives the running service over HTTP through its write endpoints and checks both the answer and
 * the requests that reach es, which records every request it receives. WriteTest starts the
 * service in SetUp and then clears that record, so writes() sees only what each test caused;
 * writes() also drops search calls and calls to /. The tests cover binding errors, typed and bulk
 * writes, deletes, path escaping, reindexing, error statuses from es, cache eviction seen through
 * redis, and es going away before or after startup.
 */
#include "tests/e2e/fixture.h"
#include "tests/support/tokens.h"

#include <boost/json/parse.hpp>

#include <thread>

namespace search::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The validation line for a missing ID, shared by two binding cases; the all-empty case joins its
// three lines with \n in the order Index, ID, Document.
const std::string kRequiredLine =
    "Key: 'IndexRequest.ID' Error:Field validation for 'ID' failed on the 'required' tag";

class WriteTest : public ServiceTest {
 protected:
  // Order matters: the record is cleared only after startService, so requests made while the
  // service starts never show up in writes().
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    es->clearRequests();
  }

  HttpResponse post(const std::string& target, const std::string& body) {
    return call("POST", target, body);
  }

  // Drops every target that contains /_search and the exact target /, leaving only write traffic;
  // the searches in AWriteDropsOnlyItsOwnCollectionsPages therefore do not count as writes.
  std::vector<EsStandIn::RecordedRequest> writes() const {
    std::vector<EsStandIn::RecordedRequest> out;
    for (auto& r : es->requests()) {
      if (r.target.find("/_search") == std::string::npos && r.target != "/") out.push_back(r);
    }
    return out;
  }

  // Builds a bulk body of n entries in one index, with ids d0 to d(n-1) and content "doc i"; for n
  // = 2 that is d0 and d1, which the error texts in ErrorStatusesAreFailures name. n = 0 gives an
  // empty documents array.
  std::string bulkBody(int n, const std::string& index = "velmora_messages") {
    std::string body = R"({"documents":[)";
    for (int i = 0; i < n; ++i) {
      if (i) body += ",";
      body += R"({"index":")" + index + R"(","id":"d)" + std::to_string(i) +
              R"(","document":{"content":"doc )" + std::to_string(i) + R"("}})";
    }
    return body + "]}";
  }

  // Asks redis for KEYS search:<tag>:* and counts the non-empty lines of the reply, so an empty
  // reply counts as zero.
  int cachedKeys(const std::string& tag) {
    auto text = redis->cmd(8, {"KEYS", "search:" + tag + ":*"});
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
};

// A single index write becomes one PUT to /<index>/_doc/<id>, is answered with 201 and echoes the
// id, and the stored source is exactly the given document.
TEST_F(WriteTest, IndexDocumentStoresItUnderItsId) {
  auto res = post("/api/v1/index", R"({"index":"velmora_users","id":"u1","document":{"username":"jo"}})");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"id":"u1","indexed":true})");
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/velmora_users/_doc/u1");
  EXPECT_EQ(es->document("velmora_users", "u1").value_or(""), R"({"username":"jo"})");
}

// Each invalid body must get 400 with its error text, and the check after the loop proves that
// none of the cases reached es. bulkBody(101) is one past the 100 entries that
// BulkOfOneHundredIsOneRequest accepts, so it trips the max tag.
TEST_F(WriteTest, BindingFailures) {
  struct Case {
    const char* target;
    std::string body;
    std::string error;  // the whole "error" text, or its beginning when ending in "*"
  } cases[] = {
      {"/api/v1/index", R"({"index":"velmora_users","document":{"username":"jo"}})", kRequiredLine},
      {"/api/v1/index", "{}",
       "Key: 'IndexRequest.Index' Error:Field validation for 'Index' failed on the 'required' tag\n" +
           kRequiredLine +
           "\nKey: 'IndexRequest.Document' Error:Field validation for 'Document' failed on the 'required' tag"},
      {"/api/v1/index/message", R"({"id":42,"content":"x"})", "Document must have an 'id' field"},
      {"/api/v1/index/message", R"({"id":"","content":"x"})", "Document must have an 'id' field"},
      {"/api/v1/index/message", R"({"id":null})", "Document must have an 'id' field"},
      {"/api/v1/index/message", R"({"content":"x"})", "Document must have an 'id' field"},
      {"/api/v1/index/message", R"([{"id":"m1"}])", "json: cannot unmarshal array*"},
      {"/api/v1/index/file", "", "EOF"},
      {"/api/v1/index/bulk", R"({"documents":[]})",
       "Key: 'BulkIndexRequest.Documents' Error:Field validation for 'Documents' failed on the 'min' tag"},
      {"/api/v1/index/bulk", bulkBody(101),
       "Key: 'BulkIndexRequest.Documents' Error:Field validation for 'Documents' failed on the 'max' tag"},
      {"/api/v1/index/bulk", "{}",
       "Key: 'BulkIndexRequest.Documents' Error:Field validation for 'Documents' failed on the 'required' tag"},
      {"/api/v1/index/reindex", "{}",
       "Key: 'ReindexRequest.Index' Error:Field validation for 'Index' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    auto res = post(c.target, c.body);
    // Labels failures with the target and only the first 60 bytes of the body, since the 101-entry
    // bulk body would be unreadable in full.
    SCOPED_TRACE(std::string(c.target) + " " + c.body.substr(0, 60));
    EXPECT_EQ(res.status, 400);
    auto error = std::string(json::parse(res.body).at("error").as_string());
    // A trailing * marks a prefix match for messages whose remaining detail is not pinned here;
    // the * itself is cut off before comparing.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // Checked once for all cases together: a rejected body is never forwarded.
  EXPECT_TRUE(writes().empty());
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as 9007199254740992;
// 1.0 comes back as 1. The stored keys appear in key order (content, f, id, n) rather than in
// input order, and the id stays inside the document. Unlike /api/v1/index, the answer carries no
// id.
TEST_F(WriteTest, TypedWritesKeepTheIdAndStoreNumbersAsDoubles) {
  auto res = post("/api/v1/index/message", R"({"id":"m1","content":"hi","n":9007199254740993,"f":1.0})");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"indexed":true})");
  EXPECT_EQ(es->document("velmora_messages", "m1").value_or(""),
            R"({"content":"hi","f":1,"id":"m1","n":9007199254740992})");

  // The file endpoint writes into velmora_files.
  EXPECT_EQ(post("/api/v1/index/file", R"({"id":"f1","filename":"a.pdf"})").status, 201);
  EXPECT_TRUE(es->document("velmora_files", "f1").has_value());
}

// One hundred entries, the largest batch that is accepted, go out as a single NDJSON request to
// /_bulk.
TEST_F(WriteTest, BulkOfOneHundredIsOneRequest) {
  auto res = post("/api/v1/index/bulk", bulkBody(100));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"indexed":100,"failed":0})");
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/_bulk");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(es->documentCount("velmora_messages"), 100u);
}

// Each entry is judged on its own: es rejects m2, whose __fail text comes back as a
// mapper_parsing_exception; m3 has an empty index; f4 has no document. The other two are stored,
// the batch still answers 200, and the errors are listed in entry order, with the empty index
// showing as a bare /m3.
TEST_F(WriteTest, BulkEntriesKeepTheirOwnOutcome) {
  auto res = post("/api/v1/index/bulk", R"({"documents":[
      {"index":"velmora_messages","id":"m1","document":{"content":"a"}},
      {"index":"velmora_messages","id":"m2","document":{"__fail":"failed to parse field [x]"}},
      {"index":"","id":"m3","document":{}},
      {"index":"velmora_files","id":"f4"},
      {"index":"velmora_files","id":"f5","document":{"filename":"b"}}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"indexed":2,"failed":3,"errors":["velmora_messages/m2: status 400: mapper_parsing_exception: failed to parse field [x]",)"
            R"("/m3: missing index name","velmora_files/f4: missing document"]})");
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  // Entries that cannot be stored are not sent at all.
  EXPECT_EQ(sent[0].body.find("m3"), std::string::npos);
  // f4 is held back too, because it has no document.
  EXPECT_EQ(sent[0].body.find("f4"), std::string::npos);
  EXPECT_TRUE(es->document("velmora_messages", "m1").has_value());
  EXPECT_TRUE(es->document("velmora_files", "f5").has_value());
}

// Delete maps the collection name to velmora_<name> and answers 204 with an empty body. It also
// answers 204 when the document is already gone or the index is unknown, and each of the three
// calls is still sent to es.
TEST_F(WriteTest, DeleteAnswers204AndTreatsMissingAsDone) {
  es->putDocument("velmora_messages", "m1", R"({"content":"x"})");
  auto res = call("DELETE", "/api/v1/index/messages/m1");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(es->document("velmora_messages", "m1").has_value());
  EXPECT_EQ(call("DELETE", "/api/v1/index/messages/m1").status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/index/whatever/x").status, 204);
  auto sent = writes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].target, "/velmora_messages/_doc/m1");
  // The unknown collection "whatever" is prefixed in the same way, with no check against a known
  // list.
  EXPECT_EQ(sent[2].target, "/velmora_whatever/_doc/x");
}

// Ids and index names are percent-encoded as single path segments, so /, ?, #, space and % cannot
// change the target, and . or .. become %2E forms instead of dot segments. In ../_all only the
// slash is encoded, because dots next to other characters stay as they are.
TEST_F(WriteTest, OutsideInputStaysInsideItsPathSegment) {
  struct Case {
    std::string body;
    std::string target;
  } cases[] = {
      {R"({"index":"velmora_users","id":"a/b?c#d e%f","document":{}})",
       "/velmora_users/_doc/a%2Fb%3Fc%23d%20e%25f"},
      {R"({"index":"velmora_users","id":"..","document":{}})", "/velmora_users/_doc/%2E%2E"},
      {R"({"index":"../_all","id":"x","document":{}})", "/..%2F_all/_doc/x"},
      {R"({"index":".","id":"x","document":{}})", "/%2E/_doc/x"},
  };
  for (const auto& c : cases) {
    // Cleared per case so that writes() holds only this case's PUT.
    es->clearRequests();
    post("/api/v1/index", c.body);
    auto sent = writes();
    ASSERT_EQ(sent.size(), 1u) << c.body;
    EXPECT_EQ(sent[0].target, c.target);
  }
  es->clearRequests();
  // An id given already encoded as %2E%2E reaches es as %2E%2E, neither as a dot segment nor
  // encoded a second time.
  call("DELETE", "/api/v1/index/messages/%2E%2E");
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0].target, "/velmora_messages/_doc/%2E%2E");
}

// Reindex sends a single _reindex call into <index>_reindexed. The bodies are compared as parsed
// JSON, so key order does not matter.
TEST_F(WriteTest, Reindex) {
  es->putDocument("velmora_messages", "m1", R"({"content":"x"})");
  auto res = post("/api/v1/index/reindex", R"({"index":"velmora_messages"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"index":"velmora_messages","message":"Reindex started"})");
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/_reindex");
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"source":{"index":"velmora_messages"},"dest":{"index":"velmora_messages_reindexed"}})"));
  EXPECT_TRUE(es->document("velmora_messages_reindexed", "m1").has_value());

  // The key here is INDEX, yet the answer is 500 rather than the 400 that {} gets, so binding
  // accepted it as the index field. The failure comes from reindexing velmora_nothing, which holds
  // nothing.
  auto missing = post("/api/v1/index/reindex", R"({"INDEX":"velmora_nothing"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"Reindex failed"})");
}

// Any error status from es counts as a failure. A rejected document gives 500 with a fixed text.
// Once es answers 503 on every path except /, each single write gives 500, while bulk stays at 200
// and lists an error for each entry.
TEST_F(WriteTest, ErrorStatusesAreFailures) {
  auto rejected = post("/api/v1/index", R"({"index":"velmora_users","id":"u1","document":{"__fail":"bad"}})");
  EXPECT_EQ(rejected.status, 500);
  EXPECT_EQ(rejected.body, R"({"error":"Failed to index document"})");

  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    EsStandIn::Reply reply;
    reply.status = 503;
    reply.body = errorReply(503, "unavailable_shards_exception", "primary shard is not active");
    // Requests to / keep the default reply, so only the other calls see 503.
    return r.target == "/" ? EsStandIn::defaultReply(r) : reply;
  });
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/index/message", R"({"id":"m1"})", "Failed to index message"},
      {"POST", "/api/v1/index/file", R"({"id":"f1"})", "Failed to index file"},
      {"DELETE", "/api/v1/index/messages/m1", "", "Failed to delete document"},
      {"POST", "/api/v1/index/reindex", R"({"index":"velmora_messages"})", "Reindex failed"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, 500) << c.target;
    EXPECT_EQ(res.body, std::string(R"({"error":")") + c.error + "\"}") << c.target;
  }
  auto bulk = post("/api/v1/index/bulk", bulkBody(2));
  EXPECT_EQ(bulk.status, 200);
  EXPECT_EQ(bulk.body,
            R"({"indexed":0,"failed":2,"errors":["velmora_messages/d0: status 503: unavailable_shards_exception: primary shard is not active",)"
            R"("velmora_messages/d1: status 503: unavailable_shards_exception: primary shard is not active"]})");
}

// Search results are cached per collection under search:msg:* and search:file:*. A write drops
// only the keys of its own collection, and a write to an index outside those collections drops
// none.
TEST_F(WriteTest, AWriteDropsOnlyItsOwnCollectionsPages) {
  auto search = [&](const std::string& target) {
    return get(target, {{"Authorization", bearerFor("test-secret")}});
  };
  search("/api/v1/search/messages?q=a");
  search("/api/v1/search/messages?q=b&channel_id=c");
  search("/api/v1/search/files?q=a");
  // Two message queries with different parameters give two msg keys.
  ASSERT_EQ(cachedKeys("msg"), 2);
  ASSERT_EQ(cachedKeys("file"), 1);

  EXPECT_EQ(post("/api/v1/index", R"({"index":"other_index","id":"x","document":{}})").status, 201);
  EXPECT_EQ(cachedKeys("msg"), 2);

  EXPECT_EQ(post("/api/v1/index/message", R"({"id":"m1"})").status, 201);
  EXPECT_EQ(cachedKeys("msg"), 0);
  EXPECT_EQ(cachedKeys("file"), 1);

  // Refills one msg key so that the bulk write to velmora_files can be shown to leave it alone.
  search("/api/v1/search/messages?q=a");
  EXPECT_EQ(post("/api/v1/index/bulk", bulkBody(3, "velmora_files")).status, 200);
  EXPECT_EQ(cachedKeys("file"), 0);
  EXPECT_EQ(cachedKeys("msg"), 1);
  EXPECT_EQ(call("DELETE", "/api/v1/index/messages/m1").status, 204);
  EXPECT_EQ(cachedKeys("msg"), 0);
}

// es stops after the service has started. Every single write gives 500, and bulk still gives 200
// with one error per entry. All of it must finish within 10 s, so no call may hang on the endpoint
// that is gone.
TEST_F(WriteTest, ElasticsearchGoneAfterStartupWritesFailPromptly) {
  es->stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/api/v1/index/message", R"({"id":"m1"})").status, 500);
  EXPECT_EQ(call("DELETE", "/api/v1/index/files/f1").status, 500);
  EXPECT_EQ(post("/api/v1/index/reindex", R"({"index":"velmora_files"})").status, 500);
  auto bulk = post("/api/v1/index/bulk", bulkBody(2));
  EXPECT_EQ(bulk.status, 200);
  auto body = json::parse(bulk.body);
  EXPECT_EQ(body.at("failed"), 2);
  EXPECT_EQ(body.at("errors").as_array().size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

using NoElasticsearchTest = ServiceTest;

// es stops before the service starts, so the service runs without a client. A single write gives
// 500, and bulk reports its entry as not configured instead of claiming it was stored.
TEST_F(NoElasticsearchTest, WritesFailInsteadOfPretending) {
  es->stop();
  startService();
  HttpRequest r;
  r.method = "POST";
  r.target = "/api/v1/index/message";
  r.body = R"({"id":"m1"})";
  // The request is built by hand with a bearer token and sent straight to the service's port.
  r.headers.emplace_back("Authorization", bearerFor("test-secret"));
  auto res = httpRequest(service->port(), r);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Failed to index message"})");

  r.target = "/api/v1/index/bulk";
  r.body = R"({"documents":[{"index":"velmora_messages","id":"m1","document":{}}]})";
  auto bulk = httpRequest(service->port(), r);
  EXPECT_EQ(bulk.status, 200);
  EXPECT_EQ(bulk.body,
            R"({"indexed":0,"failed":1,"errors":["velmora_messages/m1: Elasticsearch is not configured"]})");
}

}  // namespace
}  // namespace search::test
