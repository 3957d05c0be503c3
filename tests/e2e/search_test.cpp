#include "tests/e2e/fixture.h"
#include "tests/support/tokens.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <thread>

namespace search::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kHighlight =
    R"("highlight":{"fields":{"content":{},"filename":{},"name":{},"display_name":{},"description":{}},"pre_tags":["<em>"],"post_tags":["</em>"]})";

class SearchTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    es->clearRequests();
  }

  HttpResponse search(const std::string& target) {
    return get(target, {{"Authorization", bearerFor("test-secret")}});
  }

  std::vector<EsStandIn::RecordedRequest> searchRequests() const {
    std::vector<EsStandIn::RecordedRequest> out;
    for (auto& r : es->requests()) {
      if (r.target.find("/_search") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> redisKeys() {
    auto text = redis->cmd(8, {"KEYS", "search:*"});
    std::vector<std::string> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line != "(nil)") keys.push_back(line);
    }
    return keys;
  }
};

TEST_F(SearchTest, BodySentForEachCollectionAndParameterSet) {
  struct Case {
    std::string target;
    std::string esPath;
    std::string body;  // compared as JSON, member order ignored
  } cases[] = {
      {"/api/v1/search/messages?q=hello", "/velmora_messages/_search",
       R"({"query":{"bool":{"must":[{"match":{"content":{"query":"hello","fuzziness":"AUTO"}}}]}},"from":0,"size":20,)" +
           kHighlight + "}"},
      {"/api/v1/search/messages?q=hi&workspace_id=w1&channel_id=c1&user_id=u1&type=pdf&date_from=2024-01-01",
       "/velmora_messages/_search",
       R"({"query":{"bool":{"must":[{"match":{"content":{"query":"hi","fuzziness":"AUTO"}}}],"filter":[{"term":{"workspace_id":"w1"}},{"range":{"created_at":{"gte":"2024-01-01"}}},{"term":{"channel_id":"c1"}},{"term":{"user_id":"u1"}}]}},"from":0,"size":20,)" +
           kHighlight + "}"},
      {"/api/v1/search/files?q=report&type=pdf&channel_id=c9&page=3&per_page=10&sort=newest",
       "/velmora_files/_search",
       R"({"query":{"bool":{"must":[{"multi_match":{"query":"report","fields":["filename^2","content"],"fuzziness":"AUTO"}}],"filter":[{"term":{"file_type":"pdf"}},{"term":{"channel_id":"c9"}}]}},"from":20,"size":10,)" +
           kHighlight + R"(,"sort":[{"created_at":"desc"},{"_score":"desc"}]})"},
      {"/api/v1/search/users?q=jo+do&channel_id=ignored&user_id=ignored&date_to=2025&per_page=500&sort=oldest",
       "/velmora_users/_search",
       R"({"query":{"bool":{"must":[{"multi_match":{"query":"jo do","fields":["username^3","display_name^2","email"],"type":"phrase_prefix"}}],"filter":[{"range":{"created_at":{"lte":"2025"}}}]}},"from":0,"size":100,)" +
           kHighlight + R"(,"sort":[{"created_at":"asc"},{"_score":"desc"}]})"},
      {"/api/v1/search/channels?q=general&workspace_id=w2&page=0&per_page=0&sort=NEWEST",
       "/velmora_channels/_search",
       R"({"query":{"bool":{"must":[{"multi_match":{"query":"general","fields":["name^3","description","topic"],"fuzziness":"AUTO"}}],"filter":[{"term":{"workspace_id":"w2"}}]}},"from":0,"size":20,)" +
           kHighlight + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    es->clearRequests();
    auto res = search(c.target);
    ASSERT_EQ(res.status, 200) << res.body;
    auto sent = searchRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, c.esPath);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(sent[0].body), json::parse(c.body)) << sent[0].body;
  }
}

TEST_F(SearchTest, ReplyBecomesAPage) {
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    if (r.target.find("_search") != std::string::npos) {
      reply.body = searchReply(45, R"([
        {"_index":"velmora_messages","_id":"m1","_score":2.0,"_source":{"content":"hello world","n":9007199254740993},
         "highlight":{"content":["<em>hello</em> world"]}},
        {"_id":"m2","_score":null,"highlight":{"content":["x"]}}])");
    }
    return reply;
  });
  auto res = search("/api/v1/search/messages?q=hello");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body,
            R"({"results":[{"index":"velmora_messages","id":"m1","score":2,"source":{"_highlights":{"content":["\u003cem\u003ehello\u003c/em\u003e world"]},"content":"hello world","n":9007199254740992}},)"
            R"({"index":"","id":"m2","score":0,"source":{"_highlights":{"content":["x"]}}}],"total":45,"page":1,"per_page":20,"total_pages":3})");
}

TEST_F(SearchTest, RequestErrors) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"/api/v1/search/messages", 400, R"({"error":"Query parameter 'q' is required"})"},
      {"/api/v1/search/messages?q=", 400, R"({"error":"Query parameter 'q' is required"})"},
      {"/api/v1/search?page=1", 400, R"({"error":"Query parameter 'q' is required"})"},
      {"/api/v1/search/files?page=abc", 400, R"({"error":"parsing \"abc\": invalid syntax"})"},
      {"/api/v1/search/users?q=x&per_page=99999999999999999999", 400,
       R"({"error":"parsing \"99999999999999999999\": value out of range"})"},
      {"/api/v1/search/suggest", 200, R"({"suggestions":[]})"},
      {"/api/v1/search/suggest?page=abc", 200, R"({"suggestions":[]})"},
  };
  for (const auto& c : cases) {
    auto res = search(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
  EXPECT_TRUE(searchRequests().empty());
}

TEST_F(SearchTest, BlankQueryIsSearched) {
  auto res = search("/api/v1/search/messages?q=%20");
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(searchRequests().size(), 1u);
}

TEST_F(SearchTest, RepeatedSearchIsServedFromRedisForFiveMinutes) {
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    if (r.target.find("_search") != std::string::npos) {
      reply.body = searchReply(1, R"([{"_index":"velmora_files","_id":"f1","_score":1.5,"_source":{"filename":"a.pdf"}}])");
    }
    return reply;
  });
  auto first = search("/api/v1/search/files?q=report&page=0");
  auto second = search("/api/v1/search/files?q=report&page=1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(searchRequests().size(), 1u) << "the second search came from the cache";

  auto keys = redisKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].starts_with("search:file:report:")) << keys[0];
  int ttl = std::stoi(redis->cmd(8, {"TTL", keys[0]}));
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
  EXPECT_EQ(redis->cmd(8, {"GET", keys[0]}), first.body);
}

TEST_F(SearchTest, CachedTextIsAnsweredAsStoredOnlyWhenItIsTheWritersOwn) {
  ASSERT_EQ(search("/api/v1/search/users?q=jo").status, 200);
  auto keys = redisKeys();
  ASSERT_EQ(keys.size(), 1u);
  const std::string key = keys[0];
  es->clearRequests();

  // Another writer's spacing and number forms: same page, re-encoded.
  redis->cmd(8, {"SET", key,
                 R"({ "results": [ {"index":"velmora_users","id":"u1","score":1.50,"source":{"b":2.0,"a":"<x>"}} ], "total": 1, "page": 1, "per_page": 20, "total_pages": 1 })"});
  auto reencoded = search("/api/v1/search/users?q=jo");
  EXPECT_EQ(reencoded.body,
            R"({"results":[{"index":"velmora_users","id":"u1","score":1.5,"source":{"a":"\u003cx\u003e","b":2}}],"total":1,"page":1,"per_page":20,"total_pages":1})");

  // Our own bytes go out untouched.
  const std::string own =
      R"({"results":[{"index":"velmora_users","id":"u2","score":3,"source":null}],"total":7,"page":1,"per_page":20,"total_pages":1})";
  redis->cmd(8, {"SET", key, own});
  EXPECT_EQ(search("/api/v1/search/users?q=jo").body, own);
  EXPECT_TRUE(searchRequests().empty());

  // Not a page at all: a miss, answered from Elasticsearch.
  redis->cmd(8, {"SET", key, R"({"results":"nope"})"});
  EXPECT_EQ(search("/api/v1/search/users?q=jo").status, 200);
  EXPECT_EQ(searchRequests().size(), 1u);
}

TEST_F(SearchTest, SearchesThatDifferInOneFilterDoNotShareAPage) {
  const char* targets[] = {
      "/api/v1/search/messages?q=a",
      "/api/v1/search/messages?q=a&channel_id=c1",
      "/api/v1/search/messages?q=a&user_id=u1",
      "/api/v1/search/messages?q=a&type=pdf",
      "/api/v1/search/messages?q=a&date_from=2024",
      "/api/v1/search/messages?q=a&date_to=2024",
      "/api/v1/search/messages?q=a&sort=newest",
      "/api/v1/search/messages?q=a&per_page=5",
      "/api/v1/search/messages?q=a&page=2",
      // A colon inside a text must not make two searches look alike.
      "/api/v1/search/messages?q=a%3Ab",
      "/api/v1/search/messages?q=a&workspace_id=b%3A",
      "/api/v1/search/messages?q=a%3A&workspace_id=b",
  };
  for (const char* t : targets) ASSERT_EQ(search(t).status, 200) << t;
  EXPECT_EQ(searchRequests().size(), std::size(targets));
  EXPECT_EQ(redisKeys().size(), std::size(targets));
}

TEST_F(SearchTest, ErrorRepliesAreNotCached) {
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    if (r.target.find("_search") != std::string::npos) {
      reply.status = 503;
      reply.body = errorReply(503, "search_phase_execution_exception", "all shards failed");
    }
    return reply;
  });
  for (int i = 0; i < 2; ++i) {
    auto res = search("/api/v1/search/users?q=x");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"results":[],"total":0,"page":1,"per_page":20,"total_pages":0})");
  }
  EXPECT_EQ(searchRequests().size(), 2u);
  EXPECT_TRUE(redisKeys().empty());
}

TEST_F(SearchTest, ElasticsearchGoneGivesEmptyPagesThatAreNotCached) {
  es->stop();
  auto res = search("/api/v1/search/files?q=x");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"results":[],"total":0,"page":1,"per_page":20,"total_pages":0})");
  EXPECT_TRUE(redisKeys().empty());
}

TEST_F(SearchTest, RedisStoppedAfterStartupSearchesStillAnswer) {
  redis->stop();
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    if (r.target.find("_search") != std::string::npos) {
      reply.body = searchReply(1, R"([{"_index":"velmora_users","_id":"u1","_score":1,"_source":{}}])");
    }
    return reply;
  });
  for (int i = 0; i < 2; ++i) {
    auto res = search("/api/v1/search/users?q=x");
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(R"("id":"u1")"), std::string::npos);
  }
  EXPECT_EQ(searchRequests().size(), 2u);
}

TEST_F(SearchTest, GlobalSearchRunsTheFourCollectionsAtOnce) {
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    if (r.target.find("_search") != std::string::npos) reply.delay = 400ms;
    return reply;
  });
  auto res = search("/api/v1/search?q=x&per_page=8");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(es->maxInFlight(), 4u);
  auto body = json::parse(res.body).as_object();
  for (const char* k : {"messages", "files", "users", "channels"}) {
    ASSERT_TRUE(body.contains(k)) << k;
    EXPECT_EQ(body.at(k).at("per_page"), 2) << k;
  }
  auto sent = searchRequests();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> paths;
  for (auto& r : sent) {
    paths.push_back(r.target);
    EXPECT_EQ(json::parse(r.body).at("size"), 2);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/velmora_channels/_search", "/velmora_files/_search",
                                             "/velmora_messages/_search", "/velmora_users/_search"}));
}

TEST_F(SearchTest, RepeatedGlobalSearchComesWhollyFromTheCache) {
  auto first = search("/api/v1/search?q=again&per_page=8");
  ASSERT_EQ(searchRequests().size(), 4u);
  es->clearRequests();
  auto second = search("/api/v1/search?q=again&per_page=8");
  EXPECT_EQ(second.body, first.body);
  EXPECT_TRUE(searchRequests().empty());
  // Each collection's page is the one a single search of it with that page
  // size answers from the same cache entry.
  auto users = search("/api/v1/search/users?q=again&per_page=2");
  EXPECT_EQ(json::parse(users.body), json::parse(first.body).at("users"));
  EXPECT_TRUE(searchRequests().empty());
}

TEST_F(SearchTest, GlobalSearchPageSizes) {
  struct Case {
    const char* perPage;
    int each;
  } cases[] = {{"", 5}, {"3", 5}, {"7", 1}, {"8", 2}, {"20", 5}, {"100", 25}, {"500", 25}};
  for (const auto& c : cases) {
    // Vary q so that no page comes from the cache.
    auto res = search(std::string("/api/v1/search?q=size") + c.perPage + "&per_page=" + c.perPage);
    ASSERT_EQ(res.status, 200);
    auto body = json::parse(res.body);
    EXPECT_EQ(body.at("users").at("per_page"), c.each) << c.perPage;
  }
}

TEST_F(SearchTest, GlobalSearchFiltersOnlyWhereTheyApply) {
  search("/api/v1/search?q=x&channel_id=c1");
  for (auto& r : searchRequests()) {
    bool filtered = r.body.find(R"("channel_id":"c1")") != std::string::npos;
    bool expected = r.target == "/velmora_messages/_search" || r.target == "/velmora_files/_search";
    EXPECT_EQ(filtered, expected) << r.target;
  }
}

TEST_F(SearchTest, Suggestions) {
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    if (r.target.find("_search") != std::string::npos) {
      reply.body = searchReply(4, R"([
        {"_index":"velmora_users","_id":"1","_score":3,"_source":{"name":"X"}},
        {"_index":"velmora_users","_id":"2","_score":2,"_source":{"username":"Y","display_name":"Y","name":7}},
        {"_index":"velmora_files","_id":"3","_score":1,"_source":{"filename":"X"}},
        {"_index":"velmora_files","_id":"4","_score":1}])");
    }
    return reply;
  });
  auto res = search("/api/v1/search/suggest?q=jo");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"suggestions":["X","Y"]})");
  auto sent = searchRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/velmora_%2A/_search");
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"query":{"bool":{"must":[{"multi_match":{"query":"jo","fields":["name","username","display_name","filename"],"type":"phrase_prefix"}}],"filter":[{"term":{"workspace_id":""}}]}},"size":10,"_source":["name","username","display_name","filename"]})"));
}

TEST_F(SearchTest, AuthenticationRefusals) {
  const std::string good = bearerFor("test-secret").substr(7);
  struct Case {
    std::string authorization;  // empty: header absent
    const char* body;
  } cases[] = {
      {"", R"({"error":"Authorization required"})"},
      {"bearer " + good, R"({"error":"Invalid authorization header"})"},
      {"Basic dXNlcjpwYXNz", R"({"error":"Invalid authorization header"})"},
      {"Bearer  " + good, R"({"error":"Invalid authorization header"})"},
      {"Bearer " + good + " extra", R"({"error":"Invalid authorization header"})"},
      {"Bearer not.a.token", R"({"error":"Invalid token"})"},
      {bearerFor("wrong-secret"), R"({"error":"Invalid token"})"},
      {"Bearer " + signedToken(R"({"alg":"HS256"})", R"({"sub":"u","exp":1000})", "test-secret"),
       R"({"error":"Invalid token"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    auto res = get("/api/v1/search/messages?q=x", headers);
    EXPECT_EQ(res.status, 401) << c.authorization;
    EXPECT_EQ(res.body, c.body) << c.authorization;
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_TRUE(searchRequests().empty());
}

}  // namespace
}  // namespace search::test
