#include "tests/support/es_stand_in.h"
#include "tests/support/http_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using search::test::errorReply;
using search::test::EsStandIn;
using search::test::HttpConnection;
using search::test::HttpRequest;
using search::test::HttpResponse;

// Every member of `expected` is in `actual` with the same value; objects are
// compared member by member, everything else exactly.
::testing::AssertionResult containsAll(const json::value& actual, const json::value& expected,
                                       const std::string& where = "$") {
  // Anything that is not an object, arrays included, must match exactly, so an expected [1]
  // against an actual [1,2] fails.
  if (!expected.is_object()) {
    if (actual == expected) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << where << ": expected " << json::serialize(expected)
                                         << ", got " << json::serialize(actual);
  }
  if (!actual.is_object()) {
    return ::testing::AssertionFailure()
           << where << ": expected an object, got " << json::serialize(actual);
  }
  // Only the keys named in expected are checked, recursively, so extra members in actual are
  // ignored; the loop stops at the first mismatch.
  for (const auto& [key, value] : expected.as_object()) {
    const json::value* member = actual.as_object().if_contains(key);
    // The path grows one key per level, e.g. "$.error.type", so a failure message names the exact
    // member that differed.
    std::string path = where + "." + std::string(key);
    if (member == nullptr) {
      return ::testing::AssertionFailure() << path << " is missing";
    }
    // The nested failure is returned unchanged so its deeper path and message survive.
    if (auto nested = containsAll(*member, value, path); !nested) {
      return nested;
    }
  }
  return ::testing::AssertionSuccess();
}

// Each TEST_F constructs a fresh EsStandIn, so documents never carry over from one test to
// another.
class EsStandInStoreTest : public ::testing::Test {
 protected:
  HttpResponse call(std::string method, std::string target, std::string body = {},
                    std::string content_type = "application/json") {
    HttpRequest request{.method = std::move(method), .target = std::move(target)};
    // An empty content_type omits the header entirely; the bulk "no content type" case relies on
    // this to get a 406.
    if (!content_type.empty()) {
      request.headers.emplace_back("Content-Type", std::move(content_type));
    }
    request.body = std::move(body);
    return search::test::httpRequest(es_.port(), request);
  }

  // HEAD is sent raw and read with toHead set, so the reply is read as an answer to HEAD, which
  // carries no body; only the status matters here.
  unsigned headStatus(const std::string& target) {
    HttpConnection connection(es_.port());
    connection.sendRaw("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return connection.receive(/*toHead=*/true).status;
  }

  // The target can be index-scoped such as "/msgs/_bulk", which supplies the index for actions
  // that omit _index.
  HttpResponse bulk(std::string body, std::string target = "/_bulk") {
    return call("POST", std::move(target), std::move(body), "application/x-ndjson");
  }

  EsStandIn es_;
};

// ---------------------------------------------------------------------------
// Single documents

TEST_F(EsStandInStoreTest, DocumentLifecycleAnswersWithStatusesAndShapes) {
  // exact chooses full JSON equality; otherwise expected only needs to be a subset of the reply,
  // checked by containsAll.
  struct Step {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string expected;  // members the reply must have
    bool exact = false;    // the reply has nothing else
  };
  // Versions trace as created v1 seq 0, PUT update v2 seq 1, POST with an id v3, delete v4. A
  // second delete reports not_found with _version 1. On the unknown index "nope", DELETE gives a
  // document-shaped 404 while GET gives an index_not_found error. Recreating id 1 starts again at
  // version 1.
  const std::vector<Step> steps = {
      {"PUT", "/msgs/_doc/1?refresh=true", R"({"text":"hi"})", 201,
       R"({"_index":"msgs","_id":"1","_version":1,"result":"created",)"
       R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0,"_primary_term":1})",
       true},
      {"GET", "/msgs/_doc/1", "", 200,
       R"({"_index":"msgs","_id":"1","_version":1,"_seq_no":0,"_primary_term":1,"found":true,)"
       R"("_source":{"text":"hi"}})",
       true},
      {"PUT", "/msgs/_doc/1", R"({"text":"bye"})", 200,
       R"({"_id":"1","_version":2,"result":"updated","_seq_no":1})"},
      {"POST", "/msgs/_doc/1", R"({"text":"again"})", 200, R"({"_version":3,"result":"updated"})"},
      {"GET", "/msgs/_doc/1", "", 200, R"({"_version":3,"found":true,"_source":{"text":"again"}})"},
      {"DELETE", "/msgs/_doc/1", "", 200,
       R"({"_index":"msgs","_id":"1","_version":4,"result":"deleted"})"},
      {"GET", "/msgs/_doc/1", "", 404, R"({"_index":"msgs","_id":"1","found":false})", true},
      {"DELETE", "/msgs/_doc/1", "", 404,
       R"({"_index":"msgs","_id":"1","_version":1,"result":"not_found"})"},
      {"DELETE", "/nope/_doc/1", "", 404, R"({"_index":"nope","_id":"1","result":"not_found"})"},
      {"GET", "/nope/_doc/1", "", 404,
       errorReply(404, "index_not_found_exception", "no such index [nope]"), true},
      // A fresh document after a delete starts over.
      {"PUT", "/msgs/_doc/1", R"({"text":"back"})", 201, R"({"_version":1,"result":"created"})"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Labels every failure with the step index and request so a broken step in the sequence is
    // easy to locate.
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.method + " " + step.target);
    HttpResponse response = call(step.method, step.target, step.body);
    EXPECT_EQ(response.status, step.status) << response.body;
    json::value expected = json::parse(step.expected);
    // json::parse throws on a non-JSON body, which fails the test rather than silently passing.
    json::value actual = json::parse(response.body);
    if (step.exact) {
      EXPECT_EQ(actual, expected) << response.body;
    } else {
      EXPECT_TRUE(containsAll(actual, expected)) << response.body;
    }
  }
  EXPECT_EQ(es_.document("msgs", "1"), R"({"text":"back"})");
  // Neither the DELETE nor the GET on "nope" creates that index, so only "msgs" is listed.
  EXPECT_EQ(es_.indices(), std::vector<std::string>{"msgs"});  // "nope" was never written
  // HEAD reports existence only: 200 for the recreated id 1, 404 for an id never written.
  EXPECT_EQ(headStatus("/msgs/_doc/1"), 200u);
  EXPECT_EQ(headStatus("/msgs/_doc/2"), 404u);
}

TEST_F(EsStandInStoreTest, SourceIsStoredAndReturnedByteForByte) {
  const std::string source = "{ \"text\" : \"caf\\u00e9\",\n  \"score\": 1.50 }";
  ASSERT_EQ(call("PUT", "/msgs/_doc/7", source).status, 201u);
  EXPECT_EQ(es_.document("msgs", "7"), source);

  HttpResponse response = call("GET", "/msgs/_doc/7");
  ASSERT_EQ(response.status, 200u);
  // The stored source is spliced raw into the reply as its last member, right before the closing
  // brace.
  EXPECT_TRUE(response.body.ends_with(R"(,"_source":)" + source + "}")) << response.body;
  // Even with the source spliced in raw, the whole reply must still parse as JSON.
  EXPECT_NO_THROW(json::parse(response.body));
}

TEST_F(EsStandInStoreTest, RefusedDocumentsAreNotStored) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // Cases cover non-JSON, a non-object array, an empty body, trailing garbage, and a string
  // "__fail" member whose value becomes the error reason.
  const std::vector<Case> cases = {
      {"not json", "failed to parse"},
      {"[1,2]", "failed to parse"},
      {"", "failed to parse"},
      {R"({"text":"x"} trailing)", "failed to parse"},
      {R"({"text":"x","__fail":"failed to parse field [when]"})", "failed to parse field [when]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = call("PUT", "/msgs/_doc/1", c.body);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(json::parse(response.body),
              json::parse(errorReply(400, "mapper_parsing_exception", c.reason)));
    // A refused PUT leaves no trace, so id 1 is absent after each case.
    EXPECT_EQ(es_.document("msgs", "1"), std::nullopt);
  }
  // Only a string "__fail" refuses a document.
  EXPECT_EQ(call("PUT", "/msgs/_doc/2", R"({"__fail":true})").status, 201u);
  // The single document is the one with "__fail":true, since a non-string "__fail" does not
  // refuse.
  EXPECT_EQ(es_.documentCount("msgs"), 1u);
}

TEST_F(EsStandInStoreTest, DocumentsWithoutIdGetFreshIds) {
  // The hand-placed id checks that generated ids never reuse an existing id and never overwrite
  // it.
  es_.putDocument("msgs", "auto-1", R"({"text":"set up by hand"})");

  std::set<std::string> ids;
  for (std::string text : {"one", "two"}) {
    std::string source = R"({"text":")" + text + R"("})";
    HttpResponse response = call("POST", "/msgs/_doc", source);
    ASSERT_EQ(response.status, 201u) << response.body;
    json::value reply = json::parse(response.body);
    EXPECT_TRUE(containsAll(reply, json::parse(R"({"_index":"msgs","result":"created"})")));
    std::string id(reply.at("_id").as_string());
    EXPECT_FALSE(id.empty());
    ids.insert(id);
    // Each generated id must map back to exactly the source that was posted under it.
    EXPECT_EQ(es_.document("msgs", id), source);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids.contains("auto-1"));
  EXPECT_EQ(es_.document("msgs", "auto-1"), R"({"text":"set up by hand"})");
  // Three documents: the hand-placed one plus the two generated.
  EXPECT_EQ(es_.documentCount("msgs"), 3u);
}

TEST_F(EsStandInStoreTest, PathSegmentsArePercentDecoded) {
  // %20 decodes to a space, %2F to '/', %25 to '%'. The id comes out as "a/b%", a single segment,
  // so the escaped slash does not split the path.
  HttpResponse put = call("PUT", "/my%20msgs/_doc/a%2Fb%25", R"({"text":"hi"})");
  ASSERT_EQ(put.status, 201u) << put.body;
  EXPECT_TRUE(
      containsAll(json::parse(put.body), json::parse(R"({"_index":"my msgs","_id":"a/b%"})")));
  EXPECT_EQ(es_.document("my msgs", "a/b%"), R"({"text":"hi"})");
  EXPECT_EQ(es_.indices(), std::vector<std::string>{"my msgs"});

  // Lower-case hex digits decode the same as upper-case ones.
  EXPECT_EQ(call("GET", "/my%20msgs/_doc/a%2fb%25").status, 200u);  // lower-case hex too
  EXPECT_EQ(call("DELETE", "/my%20msgs/_doc/a%2Fb%25").status, 200u);
  EXPECT_EQ(es_.documentCount("my msgs"), 0u);

  // Truncated "%2", a bare "%", non-hex "%zz", and bad escapes in the index segment and in the
  // bulk index path each give a 400 illegal_argument_exception.
  for (std::string target :
       {"/msgs/_doc/a%2", "/msgs/_doc/a%", "/msgs/_doc/a%zz", "/ms%g1/_doc/1", "/ms%/_bulk"}) {
    SCOPED_TRACE(target);
    HttpResponse response = call("PUT", target, R"({"text":"hi"})");
    EXPECT_EQ(response.status, 400u);
    EXPECT_TRUE(containsAll(json::parse(response.body),
                            json::parse(R"({"error":{"type":"illegal_argument_exception"}})")));
  }
  // None of the rejected targets created an index.
  EXPECT_EQ(es_.indices(), std::vector<std::string>{"my msgs"});
}

// Four threads each post 25 id-less documents over their own connection. 100 distinct ids and 100
// stored documents show that no id is repeated or lost under concurrent writes.
TEST_F(EsStandInStoreTest, ConcurrentWritersGetDistinctIds) {
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::future<std::vector<std::string>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    // std::launch::async forces a separate thread per writer; this is captured only to reach
    // es_.port().
    writers.push_back(std::async(std::launch::async, [this] {
      HttpConnection connection(es_.port());
      std::vector<std::string> ids;
      for (int i = 0; i < kEach; ++i) {
        HttpResponse response = connection.send({.method = "POST",
                                                 .target = "/msgs/_doc",
                                                 .headers = {{"Content-Type", "application/json"}},
                                                 .body = R"({"text":"x"})"});
        ids.emplace_back(json::parse(response.body).at("_id").as_string());
      }
      return ids;
    }));
  }
  std::set<std::string> ids;
  for (auto& writer : writers) {
    // The 30-second bound turns a hung server into a failure instead of a blocked test; ASSERT
    // ends the test there.
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    for (auto& id : writer.get()) {
      ids.insert(id);
    }
  }
  EXPECT_EQ(ids.size(), std::size_t{kWriters * kEach});
  EXPECT_EQ(es_.documentCount("msgs"), std::size_t{kWriters * kEach});
}

// ---------------------------------------------------------------------------
// _bulk

TEST_F(EsStandInStoreTest, BulkReportsEveryItemInRequestOrder) {
  // Three index actions; the second carries a string "__fail", and the third has no _id, so one
  // must be generated.
  HttpResponse response = bulk(
      "{\"index\":{\"_index\":\"msgs\",\"_id\":\"1\"}}\n"
      "{\"text\":\"one\"}\n"
      "{\"index\":{\"_index\":\"msgs\",\"_id\":\"2\"}}\n"
      "{\"text\":\"two\",\"__fail\":\"failed to parse field [text]\"}\n"
      "{\"index\":{\"_index\":\"msgs\"}}\n"
      "{\"text\":\"three\"}\n");
  ASSERT_EQ(response.status, 200u) << response.body;
  json::value reply = json::parse(response.body);
  // A failed item sets errors to true while the HTTP status of the whole request stays 200.
  EXPECT_EQ(reply.at("errors"), true);
  const json::array& items = reply.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);

  EXPECT_EQ(items[0], json::parse(R"({"index":{"_index":"msgs","_id":"1","_version":1,)"
                                  R"("result":"created","_shards":{"total":2,"successful":1,)"
                                  R"("failed":0},"_seq_no":0,"_primary_term":1,"status":201}})"));
  // A failed item has only its status and error; no version, result or sequence numbers.
  EXPECT_EQ(items[1], json::parse(R"({"index":{"_index":"msgs","_id":"2","status":400,"error":)"
                                  R"({"type":"mapper_parsing_exception",)"
                                  R"("reason":"failed to parse field [text]"}}})"));
  EXPECT_TRUE(containsAll(items[2], json::parse(R"({"index":{"_index":"msgs","status":201,)"
                                                R"("result":"created"}})")));

  std::string generated(items[2].at("index").at("_id").as_string());
  EXPECT_EQ(es_.document("msgs", "1"), R"({"text":"one"})");
  // The failed item is not stored while the items around it are, giving a count of 2.
  EXPECT_EQ(es_.document("msgs", "2"), std::nullopt);
  EXPECT_EQ(es_.document("msgs", generated), R"({"text":"three"})");
  EXPECT_EQ(es_.documentCount("msgs"), 2u);
}

TEST_F(EsStandInStoreTest, BulkCreatesDeletesAndUsesThePathIndex) {
  es_.putDocument("msgs", "1", R"({"text":"old"})");
  // Actions without _index take "msgs" from the path, while an explicit "other" overrides it.
  HttpResponse response = bulk(
      "{\"create\":{\"_id\":\"1\"}}\n"
      "{\"text\":\"again\"}\n"
      "{\"create\":{\"_id\":\"9\"}}\n"
      "{\"text\":\"new\"}\n"
      "\n"  // blank lines between actions are skipped
      "{\"index\":{\"_id\":\"1\"}}\n"
      "{\"text\":\"replaced\"}\n"
      "{\"delete\":{\"_id\":\"9\"}}\n"
      "{\"delete\":{\"_id\":\"missing\"}}\n"
      "{\"index\":{\"_index\":\"other\",\"_id\":\"x\"}}\n"
      "{}\n",
      "/msgs/_bulk");
  ASSERT_EQ(response.status, 200u) << response.body;
  json::value reply = json::parse(response.body);
  EXPECT_EQ(reply.at("errors"), true);  // the create conflict

  struct Expected {
    std::string action;
    std::string member_subset;
  };
  // create on the preset id 1 conflicts with 409 and stores nothing. index on id 1 then updates it
  // to version 2, since the preset counts as version 1. Deleting the freshly created id 9 reports
  // version 2, and deleting an unknown id reports 404 not_found.
  const std::vector<Expected> expected = {
      {"create", R"({"_index":"msgs","_id":"1","status":409,)"
                 R"("error":{"type":"version_conflict_engine_exception"}})"},
      {"create", R"({"_index":"msgs","_id":"9","status":201,"result":"created"})"},
      {"index", R"({"_index":"msgs","_id":"1","status":200,"result":"updated","_version":2})"},
      {"delete", R"({"_index":"msgs","_id":"9","status":200,"result":"deleted","_version":2})"},
      {"delete", R"({"_index":"msgs","_id":"missing","status":404,"result":"not_found"})"},
      {"index", R"({"_index":"other","_id":"x","status":201,"result":"created"})"},
  };
  const json::array& items = reply.at("items").as_array();
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    ASSERT_TRUE(items[i].is_object());
    // Each item is an object with a single key naming its action, as checked on the next line.
    ASSERT_EQ(items[i].as_object().size(), 1u);
    const json::value* item = items[i].as_object().if_contains(expected[i].action);
    ASSERT_NE(item, nullptr) << json::serialize(items[i]);
    EXPECT_TRUE(containsAll(*item, json::parse(expected[i].member_subset)));
  }
  EXPECT_EQ(es_.document("msgs", "1"), R"({"text":"replaced"})");
  EXPECT_EQ(es_.document("msgs", "9"), std::nullopt);
  // An empty object "{}" is accepted as a source and stored as written.
  EXPECT_EQ(es_.document("other", "x"), "{}");

  // A delete that finds nothing is not an error.
  HttpResponse quiet = bulk("{\"delete\":{\"_index\":\"msgs\",\"_id\":\"nothing\"}}\n");
  ASSERT_EQ(quiet.status, 200u);
  EXPECT_EQ(json::parse(quiet.body).at("errors"), false);
}

TEST_F(EsStandInStoreTest, BulkRejectsMalformedRequestsWithoutStoringAnything) {
  // Every bad case follows this valid pair, so an empty index list shows the whole request is
  // rejected before any item is stored.
  const std::string good = "{\"index\":{\"_index\":\"msgs\",\"_id\":\"ok\"}}\n{\"text\":\"ok\"}\n";
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string type;  // "" = not an Elasticsearch error object
    std::string content_type = "application/x-ndjson";
  };
  // Each case breaks one rule: NDJSON framing, action-line shape, allowed actions, required index,
  // id or source, an empty body, or the content type.
  const std::vector<Case> cases = {
      {"no trailing newline", good + "{\"index\":{\"_index\":\"msgs\"}}\n{\"text\":\"two\"}", 400,
       "illegal_argument_exception"},
      {"action not JSON", good + "not json\n{}\n", 400, "x_content_parse_exception"},
      {"action an array", good + "[{\"index\":{}}]\n{}\n", 400, "x_content_parse_exception"},
      {"two actions on a line", good + "{\"index\":{},\"delete\":{}}\n{}\n", 400,
       "x_content_parse_exception"},
      {"metadata not an object", good + "{\"index\":\"msgs\"}\n{}\n", 400,
       "x_content_parse_exception"},
      {"id not a string", good + "{\"index\":{\"_index\":\"msgs\",\"_id\":7}}\n{}\n", 400,
       "x_content_parse_exception"},
      {"unknown action", good + "{\"upsert\":{\"_index\":\"msgs\"}}\n{}\n", 400,
       "illegal_argument_exception"},
      {"update action", good + "{\"update\":{\"_index\":\"msgs\",\"_id\":\"ok\"}}\n{\"doc\":{}}\n",
       400, "illegal_argument_exception"},
      {"no index", good + "{\"index\":{\"_id\":\"3\"}}\n{}\n", 400,
       "action_request_validation_exception"},
      {"no source", good + "{\"index\":{\"_index\":\"msgs\",\"_id\":\"3\"}}\n", 400,
       "action_request_validation_exception"},
      {"delete without id", good + "{\"delete\":{\"_index\":\"msgs\"}}\n", 400,
       "action_request_validation_exception"},
      {"only blank lines", "\n \n", 400, "action_request_validation_exception"},
      {"empty body", "", 400, "parse_exception"},
      {"plain text", good, 406, "", "text/plain"},
      {"no content type", good, 406, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = call("POST", "/_bulk", c.body, c.content_type);
    EXPECT_EQ(response.status, c.status) << response.body;
    json::value reply = json::parse(response.body);
    if (!c.type.empty()) {
      EXPECT_TRUE(
          containsAll(reply, json::parse(R"({"error":{"type":")" + c.type + R"("},"status":)" +
                                         std::to_string(c.status) + "}")))
          << response.body;
    } else {
      // 406 replies carry error as a plain string rather than an Elasticsearch error object.
      EXPECT_TRUE(reply.at("error").is_string()) << response.body;
    }
    EXPECT_TRUE(es_.indices().empty());
  }

  // The same good pair minus its final newline, checked here against the exact error body.
  HttpResponse unterminated = bulk(good.substr(0, good.size() - 1));
  EXPECT_EQ(unterminated.body,
            errorReply(400, "illegal_argument_exception",
                       "The bulk request must be terminated by a newline [\\n]"));
  // The reason's backslash appears JSON-escaped in the body, as two backslash characters before
  // the n.
  EXPECT_NE(unterminated.body.find(R"([\\n])"), std::string::npos);  // backslash and n, escaped
}

// ---------------------------------------------------------------------------
// _reindex

TEST_F(EsStandInStoreTest, ReindexCopiesEveryDocumentOfTheSource) {
  // The spacing in this source lets the later check confirm that reindex copies bytes verbatim.
  es_.putDocument("src", "1", R"({ "text": "one" })");
  es_.putDocument("src", "2", R"({"text":"two"})");
  // dst/2 is overwritten, so updated is 1; src/1 is new, so created is 1. dst/3 is untouched, so
  // deleted is 0.
  es_.putDocument("dst", "2", R"({"text":"stale"})");
  es_.putDocument("dst", "3", R"({"text":"kept"})");

  HttpResponse response = call("POST", "/_reindex?wait_for_completion=true",
                               R"({"source":{"index":"src"},"dest":{"index":"dst"}})");
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_TRUE(
      containsAll(json::parse(response.body),
                  json::parse(R"({"timed_out":false,"total":2,"updated":1,"created":1,"deleted":0,)"
                              R"("version_conflicts":0,"failures":[]})")));
  // Checked on the raw text to pin the spelling -1.0, which a parsed comparison would not capture.
  EXPECT_NE(response.body.find(R"("requests_per_second":-1.0)"), std::string::npos);

  EXPECT_EQ(es_.document("dst", "1"), R"({ "text": "one" })");
  EXPECT_EQ(es_.document("dst", "2"), R"({"text":"two"})");
  EXPECT_EQ(es_.document("dst", "3"), R"({"text":"kept"})");
  // Reindex leaves the source index intact.
  EXPECT_EQ(es_.documentCount("src"), 2u);

  // An index whose documents were all deleted still exists.
  es_.putDocument("emptied", "1", "{}");
  ASSERT_EQ(call("DELETE", "/emptied/_doc/1").status, 200u);
  HttpResponse empty =
      call("POST", "/_reindex", R"({"source":{"index":"emptied"},"dest":{"index":"new"}})");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_TRUE(containsAll(json::parse(empty.body), json::parse(R"({"total":0,"created":0})")));
}

TEST_F(EsStandInStoreTest, ReindexRejectsMissingSourcesAndBadBodies) {
  es_.putDocument("src", "1", "{}");
  struct Case {
    std::string body;
    unsigned status;
    std::string type;
  };
  // Cases: an unknown source gives 404; a non-JSON body; a missing source; a missing dest; and
  // dest equal to source.
  const std::vector<Case> cases = {
      {R"({"source":{"index":"nope"},"dest":{"index":"copy"}})", 404, "index_not_found_exception"},
      {"not json", 400, "x_content_parse_exception"},
      {R"({"dest":{"index":"copy"}})", 400, "action_request_validation_exception"},
      {R"({"source":{"index":"src"}})", 400, "action_request_validation_exception"},
      {R"({"source":{"index":"src"},"dest":{"index":"src"}})", 400,
       "action_request_validation_exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = call("POST", "/_reindex", c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_TRUE(containsAll(json::parse(response.body),
                            json::parse(R"({"error":{"type":")" + c.type + R"("}})")))
        << response.body;
  }
  // The 404 body must match errorReply exactly, reason text included.
  EXPECT_EQ(call("POST", "/_reindex", cases[0].body).body,
            errorReply(404, "index_not_found_exception", "no such index [nope]"));
  // No failed reindex created "copy" or any other index.
  EXPECT_EQ(es_.indices(), std::vector<std::string>{"src"});
}

// ---------------------------------------------------------------------------
// Handlers and everything else

TEST_F(EsStandInStoreTest, HandlerWrappingTheStoreStillStores) {
  // The handler calls storeReply, so the store is still updated; it then only adds a delay and a
  // header to the reply it returns.
  es_.setHandler([this](const EsStandIn::RecordedRequest& request) {
    EsStandIn::Reply reply = es_.storeReply(request);
    reply.delay = 20ms;
    reply.headers.emplace_back("X-Wrapped", "yes");
    return reply;
  });
  HttpResponse put = call("PUT", "/msgs/_doc/1", R"({"text":"hi"})");
  EXPECT_EQ(put.status, 201u);
  EXPECT_EQ(put.header("X-Wrapped"), "yes");
  EXPECT_EQ(es_.document("msgs", "1"), R"({"text":"hi"})");

  // resetHandler restores plain storing: the earlier document is still there and the extra header
  // is gone.
  es_.resetHandler();
  HttpResponse get = call("GET", "/msgs/_doc/1");
  EXPECT_EQ(get.status, 200u);
  EXPECT_FALSE(get.hasHeader("X-Wrapped"));

  // clearDocuments drops the indices themselves, not just their documents.
  es_.clearDocuments();
  EXPECT_TRUE(es_.indices().empty());
  EXPECT_EQ(call("GET", "/msgs/_doc/1").status, 404u);
}

TEST_F(EsStandInStoreTest, OtherRequestsAnswerAsTheDefaultReply) {
  struct Case {
    std::string method;
    std::string target;
  };
  // These miss the store's routes: other endpoints, PATCH, an id-less or empty id, an empty index,
  // an extra segment, and GET on _bulk or _reindex. "/%zz/_search" shows a bad escape only yields
  // 400 on routes the store handles.
  const std::vector<Case> cases = {
      {"GET", "/"},
      {"POST", "/msgs/_search"},
      {"GET", "/msgs/_search?q=hello"},
      {"GET", "/%zz/_search"},
      {"DELETE", "/msgs"},
      {"GET", "/_cluster/health"},
      {"PATCH", "/msgs/_doc/1"},
      {"GET", "/msgs/_doc"},
      {"PUT", "/msgs/_doc/"},
      {"PUT", "//_doc/1"},
      {"PUT", "/msgs/_doc/1/extra"},
      {"GET", "/_bulk"},
      {"GET", "/_reindex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse response = call(c.method, c.target, R"({"text":"hi"})");
    // defaultReply is static and built from the method and target only, so the store's reply must
    // equal it exactly.
    EsStandIn::Reply expected = EsStandIn::defaultReply({.method = c.method, .target = c.target});
    EXPECT_EQ(response.status, expected.status);
    EXPECT_EQ(response.body, expected.body);
  }
  // Even the PUT-shaped cases stored nothing.
  EXPECT_TRUE(es_.indices().empty());
}

// putDocument throws std::invalid_argument for unparseable text or a non-object and stores
// nothing. A repeated id overwrites instead of adding, and documentCount on an unknown index
// returns 0.
TEST(EsStandInSetUpTest, PutDocumentAcceptsOnlyJsonObjects) {
  EsStandIn es;
  EXPECT_THROW(es.putDocument("msgs", "1", "[]"), std::invalid_argument);
  EXPECT_THROW(es.putDocument("msgs", "1", "{"), std::invalid_argument);
  EXPECT_TRUE(es.indices().empty());
  es.putDocument("msgs", "1", R"({"a":1})");
  es.putDocument("msgs", "1", R"({"a":2})");
  EXPECT_EQ(es.document("msgs", "1"), R"({"a":2})");
  EXPECT_EQ(es.documentCount("msgs"), 1u);
  EXPECT_EQ(es.documentCount("other"), 0u);
}

}  // namespace
