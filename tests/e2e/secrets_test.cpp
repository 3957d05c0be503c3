// Secrets never leave the service: not in its output, not in its answers,
// whatever it is put through. And outside input cannot reach past the value it
// was meant to fill: an Elasticsearch path segment, a JSON string, a Redis
// argument.
#include "tests/e2e/fixture.h"
#include "tests/support/ports.h"
#include "tests/support/tokens.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <set>
#include <stdexcept>

namespace search::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace beast = boost::beast;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// One request on a fresh connection, keeping the answer's bytes exactly as
// they came (status line, headers, body) next to the parsed answer.

struct RawAnswer {
  std::string bytes;
  unsigned status = 0;
  std::string body;
};

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

RawAnswer exchange(std::uint16_t port, const std::string& method, const std::string& target,
                   const Headers& headers, const std::string& body) {
  Socket s;
  timeval timeout{15, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }

  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
  }
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }

  RawAnswer out;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.eager(true);
  parser.skip(method == "HEAD");
  std::size_t parsed = 0;
  char buf[8192];
  while (!parser.is_done()) {
    while (parsed < out.bytes.size() && !parser.is_done()) {
      beast::error_code ec;
      parsed += parser.put(boost::asio::buffer(out.bytes.data() + parsed, out.bytes.size() - parsed), ec);
      if (ec == beast::http::error::need_more) break;
      if (ec) throw std::runtime_error("malformed answer: " + ec.message());
    }
    if (parser.is_done()) break;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no answer in time to " + method + " " + target);
    if (n == 0) {
      beast::error_code ec;
      parser.put_eof(ec);
      if (ec) throw std::runtime_error("answer cut short: " + ec.message());
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  const auto& message = parser.get();
  out.status = message.result_int();
  out.body = message.body();
  return out;
}

// ---------------------------------------------------------------------------
// The forms in which a secret could show up.

std::string base64Standard(std::string_view bytes) {
  std::string out = base64Url(bytes);
  std::replace(out.begin(), out.end(), '-', '+');
  std::replace(out.begin(), out.end(), '_', '/');
  return out;
}

std::string percentEncoded(std::string_view text, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// The secret as it is, percent-encoded, and base64-encoded in both alphabets.
// Base64 of a longer text holding the secret shows it differently for each
// of the three byte offsets it may start at; for each offset, the characters
// that depend only on the secret's own bytes are searched for, so the secret
// is found wherever it sits in an encoded text.
std::set<std::string> encodedForms(std::string_view secret) {
  std::set<std::string> forms{std::string(secret), percentEncoded(secret, true),
                              percentEncoded(secret, false)};
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const std::string url = base64Url(std::string(offset, '\0') + std::string(secret));
    const std::size_t total = offset + secret.size();
    const std::size_t firstGroup = offset == 0 ? 0 : 1;
    const std::size_t groups = total / 3;
    if (groups <= firstGroup) continue;
    std::string core = url.substr(4 * firstGroup, 4 * (groups - firstGroup));
    std::string standard = core;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    forms.insert(core);
    forms.insert(standard);
  }
  forms.erase("");
  return forms;
}

struct Output {
  std::string label;
  std::string text;
};

void expectNoSecret(const std::vector<Output>& outputs, const std::set<std::string>& forbidden) {
  for (const auto& out : outputs) {
    for (const auto& form : forbidden) {
      auto at = out.text.find(form);
      if (at == std::string::npos) continue;
      auto from = at < 40 ? 0 : at - 40;
      ADD_FAILURE() << out.label << " shows a secret (as \"" << form << "\") near: \""
                    << out.text.substr(from, form.size() + 80) << "\"";
    }
  }
}

std::set<std::string> statusesLogged(const ServiceProcess& service) {
  std::set<std::string> out;
  for (const auto& e : service.requestLog()) {
    out.insert(std::string(e.at("method").as_string()) + " " +
               std::to_string(e.at("status").to_number<std::int64_t>()));
  }
  return out;
}

// ---------------------------------------------------------------------------

const std::string kJwtSecret = "jwt-secret-7f3a9c";
const std::string kRedisPassword = "redis-pass-51d2e8";
const std::string kEsUser = "elastic";
const std::string kEsPassword = "es-pass-c4b6a1";

class SecretsTest : public ServiceTest {
 protected:
  void SetUp() override {
    es = std::make_unique<EsStandIn>();
    redis = std::make_unique<RedisServer>(RedisServer::Options{kRedisPassword});
  }

  ServiceProcess::Options optionsWithSecrets(const std::string& esUrl,
                                             const std::string& redisPassword) const {
    auto o = options();
    o.elasticsearchUrl = esUrl;
    o.jwtSecret = kJwtSecret;
    o.extraEnv["REDIS_PASSWORD"] = redisPassword;
    // Development mode writes the router's lines too: more output to check.
    o.environment = "development";
    return o;
  }

  std::string esUrlWithCredentials() const {
    return "http://" + kEsUser + ":" + kEsPassword + "@127.0.0.1:" + std::to_string(es->port());
  }

  // Sends a request, keeps its answer for the final check, and returns it.
  RawAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                 std::optional<std::string> authorization = std::nullopt) {
    Headers headers;
    std::string auth = authorization.value_or(bearerFor(kJwtSecret));
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    RawAnswer answer = exchange(service->port(), method, target, headers, body);
    answers_.push_back({"answer to " + method + " " + target, answer.bytes});
    return answer;
  }

  std::vector<Output> everythingShown() const {
    std::vector<Output> all = answers_;
    all.push_back({"service stderr", service->process().stderrText()});
    all.push_back({"service stdout", service->process().stdoutText()});
    return all;
  }

  std::vector<Output> answers_;
};

const std::string kUnauthenticated;  // an empty Authorization: the header is left out

TEST_F(SecretsTest, AWholeSessionNeverShowsASecret) {
  EsStandIn* stand_in = es.get();
  es->setHandler([stand_in](const EsStandIn::RecordedRequest& r) {
    if (r.target.ends_with("/_search")) {
      auto reply = EsStandIn::defaultReply(r);
      if (r.body.find(R"("boom")") != std::string::npos) {
        reply.status = 500;
        reply.body = errorReply(500, "search_phase_execution_exception", "stand-in search failure");
      } else if (r.target.starts_with("/velmora_%2A/")) {
        reply.body = searchReply(1, R"([{"_index":"velmora_users","_id":"u1","_score":1,"_source":{"username":"deploy-bot"}}])");
      } else if (r.body.find(R"("deploy")") != std::string::npos) {
        reply.body = searchReply(1, R"([{"_index":"velmora_messages","_id":"m1","_score":2,"_source":{"content":"deploy done"}}])");
      }
      return reply;
    }
    if (r.target == "/velmora_messages/_doc/boom") {
      return EsStandIn::Reply{.status = 500,
                              .body = errorReply(500, "internal_server_error", "stand-in write failure")};
    }
    return stand_in->storeReply(r);
  });
  startService(optionsWithSecrets(esUrlWithCredentials(), kRedisPassword));

  // Both backends up.
  auto health = call("GET", "/health", "", kUnauthenticated);
  EXPECT_EQ(health.body,
            R"({"elasticsearch":"connected","redis":"connected","service":"search-service","status":"healthy"})")
      << "the service did not authenticate with a backend";

  auto searches = [&] {
    std::size_t n = 0;
    for (const auto& r : es->requests()) n += r.target.ends_with("/_search");
    return n;
  };
  auto hit = call("GET", "/api/v1/search/messages?q=deploy");
  EXPECT_NE(hit.body.find(R"("id":"m1")"), std::string::npos) << hit.body;
  const std::size_t searchesBefore = searches();
  auto again = call("GET", "/api/v1/search/messages?q=deploy");
  EXPECT_EQ(again.body, hit.body);
  EXPECT_EQ(searches(), searchesBefore) << "the repeated search did not come from Redis";
  EXPECT_NE(redis->cmd(8, {"DBSIZE"}), "0");

  struct Step {
    std::string method;
    std::string target;
    std::string body;
    std::optional<std::string> authorization;  // nullopt: a valid bearer token
    unsigned status;
  };
  const std::string claims = R"({"sub":"u1"})";
  const std::string valid = signedToken(R"({"alg":"HS256","typ":"JWT"})", claims, kJwtSecret);
  const std::vector<Step> upSteps = {
      {"GET", "/api/v1/search/users?q=nobody", "", {}, 200},
      {"GET", "/api/v1/search/suggest?q=dep&workspace_id=w1", "", {}, 200},
      {"GET", "/api/v1/search?q=deploy&per_page=8", "", {}, 200},
      {"GET", "/api/v1/search/files?q=report",
       "", "Bearer " + signedToken(R"({"alg":"HS512"})", claims, kJwtSecret, "HS512"), 200},
      {"POST", "/api/v1/index", R"({"index":"velmora_users","id":"u1","document":{"username":"jo"}})", {}, 201},
      {"POST", "/api/v1/index/message", R"({"id":"m1","workspace_id":"w1","content":"deploy done"})", {}, 201},
      {"POST", "/api/v1/index/file", R"({"id":"f1","filename":"report.pdf"})", {}, 201},
      {"POST", "/api/v1/index/bulk",
       R"({"documents":[{"index":"velmora_messages","id":"m2","document":{"content":"a"}},{"index":"velmora_messages","id":"m3","document":{"__fail":"failed to parse field [x]"}}]})",
       {}, 200},
      {"DELETE", "/api/v1/index/messages/m1", "", {}, 204},
      {"POST", "/api/v1/index/reindex", R"({"index":"velmora_messages"})", {}, 200},
      // Refused credentials.
      {"GET", "/api/v1/search/messages?q=x", "", kUnauthenticated, 401},
      {"GET", "/api/v1/search/messages?q=x", "", bearerFor(kJwtSecret + "x"), 401},
      {"GET", "/api/v1/search/messages?q=x", "",
       "Bearer " + signedToken(R"({"alg":"HS256"})", R"({"sub":"u1","exp":1000})", kJwtSecret), 401},
      {"GET", "/api/v1/search/messages?q=x", "",
       "Bearer " + base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims) + ".", 401},
      {"GET", "/api/v1/search/messages?q=x", "",
       "Bearer " + signedToken(R"({"alg":"RS256"})", claims, kJwtSecret), 401},
      {"GET", "/api/v1/search/messages?q=x", "", "Bearer " + valid + "A", 401},
      {"GET", "/api/v1/search/messages?q=x", "", "Bearer not-a-token", 401},
      {"GET", "/api/v1/search/messages?q=x", "", "Token " + valid, 401},
      // Bad input.
      {"POST", "/api/v1/index", "{", {}, 400},
      {"POST", "/api/v1/index/bulk", R"({"documents":"x"})", {}, 400},
      {"POST", "/api/v1/index/reindex", "[]", {}, 400},
      {"GET", "/api/v1/search/files?q=x&page=abc", "", {}, 400},
      {"GET", "/api/v1/nothing-here", "", {}, 404},
      {"GET", "/health/", "", kUnauthenticated, 301},
      {"OPTIONS", "/api/v1/search", "", kUnauthenticated, 204},
      // Elasticsearch answers with an error status.
      {"POST", "/api/v1/index/message", R"({"id":"boom"})", {}, 500},
      {"GET", "/api/v1/search/channels?q=boom", "", {}, 200},
  };
  for (const auto& s : upSteps) {
    auto answer = call(s.method, s.target, s.body, s.authorization);
    EXPECT_EQ(answer.status, s.status) << s.method << " " << s.target << " " << s.body << "\n"
                                       << answer.body;
  }

  // Redis gone: the cache commands fail and the connection is retried.
  redis->stop();
  EXPECT_NE(call("GET", "/health", "", kUnauthenticated).body.find(R"("redis":"disconnected")"),
            std::string::npos);
  EXPECT_EQ(call("GET", "/api/v1/search/users?q=jo").status, 200);
  EXPECT_EQ(call("POST", "/api/v1/index/message", R"({"id":"m4"})").status, 201);
  EXPECT_EQ(call("GET", "/api/v1/search/users?q=jo").status, 200);

  // Every request Elasticsearch received carried the credentials of the URL,
  // and none carried a caller's token.
  const std::string basic = "Basic " + base64Standard(kEsUser + ":" + kEsPassword) + "==";
  ASSERT_EQ(basic, "Basic ZWxhc3RpYzplcy1wYXNzLWM0YjZhMQ==");
  const auto received = es->requests();
  ASSERT_GT(received.size(), 10u);
  for (const auto& r : received) {
    EXPECT_EQ(r.header("Authorization"), basic) << r.method << " " << r.target;
  }

  // Elasticsearch gone as well.
  es->stop();
  const std::vector<Step> downSteps = {
      {"GET", "/api/v1/search/files?q=report", "", {}, 200},
      {"GET", "/api/v1/search?q=deploy", "", {}, 200},
      {"POST", "/api/v1/index/message", R"({"id":"m5"})", {}, 500},
      {"DELETE", "/api/v1/index/files/f1", "", {}, 500},
      {"POST", "/api/v1/index/reindex", R"({"index":"velmora_files"})", {}, 500},
  };
  for (const auto& s : downSteps) {
    auto answer = call(s.method, s.target, s.body, s.authorization);
    EXPECT_EQ(answer.status, s.status) << s.method << " " << s.target << "\n" << answer.body;
  }
  EXPECT_EQ(call("GET", "/health", "", kUnauthenticated).body,
            R"({"elasticsearch":"disconnected","redis":"disconnected","service":"search-service","status":"healthy"})");
  // A bulk answer carries the client's error text: it names the server, not
  // its credentials.
  auto bulk = call("POST", "/api/v1/index/bulk",
                   R"({"documents":[{"index":"velmora_files","id":"f2","document":{}}]})");
  EXPECT_NE(bulk.body.find("127.0.0.1:" + std::to_string(es->port()) + ": connect: connection refused"),
            std::string::npos)
      << bulk.body;

  EXPECT_EQ(service->stop(), 0);

  // The output was written, and it recorded what went wrong.
  const std::string err = service->process().stderrText();
  for (const char* line : {"Connected to Elasticsearch", "Connected to Redis", "Search service stopped"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  EXPECT_NE(service->process().stdoutText().find("redirecting request 301"), std::string::npos);
  auto logged = statusesLogged(*service);
  for (const char* seen : {"GET 200", "POST 201", "DELETE 204", "GET 401", "POST 400", "GET 404",
                           "POST 500", "DELETE 500", "OPTIONS 204"}) {
    EXPECT_TRUE(logged.contains(seen)) << "no request logged as " << seen;
  }

  std::set<std::string> forbidden;
  for (const auto& secret : {kJwtSecret, kRedisPassword, kEsPassword, kEsUser + ":" + kEsPassword,
                             esUrlWithCredentials()}) {
    forbidden.merge(encodedForms(secret));
  }
  EXPECT_TRUE(forbidden.contains(basic.substr(6, 28))) << "the Basic credentials are searched for";
  expectNoSecret(everythingShown(), forbidden);
}

TEST_F(SecretsTest, StartupProblemsAreReportedWithoutPasswords) {
  const std::string closed = std::to_string(freeLoopbackPort());
  const std::string wrongRedisPassword = "redis-pass-wrong-9e0f77";
  struct Case {
    std::string url;
    std::vector<std::string> passwordForms;  // as written in the URL and decoded
    std::string warning;                     // the start of the logged warning
  } cases[] = {
      {"http://elastic:" + kEsPassword + "@127.0.0.1:" + closed, {kEsPassword},
       "Elasticsearch not available: dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
      {"http://:" + kEsPassword + "@127.0.0.1:" + closed + "/prefix", {kEsPassword},
       "Elasticsearch not available: "},
      {"http://elastic:es%2Fpass%40c4b6a1@127.0.0.1:" + closed, {"es%2Fpass%40c4b6a1", "es/pass@c4b6a1"},
       "Elasticsearch not available: "},
      {"http://elastic:" + kEsPassword + "@127.0.0.1:99999", {kEsPassword},
       "Failed to create Elasticsearch client: "},
      {"http://elastic:" + kEsPassword + "@127.0.0.1:" + closed + "/?pretty", {kEsPassword},
       "Failed to create Elasticsearch client: "},
      {"http://elastic:" + kEsPassword + "@127.0.0.1:" + closed + "#top", {kEsPassword},
       "Failed to create Elasticsearch client: "},
      {"http://elastic:" + kEsPassword + "@127.0.0.1:" + closed + "/a b", {kEsPassword},
       "Failed to create Elasticsearch client: "},
      {"ftp://elastic:" + kEsPassword + "@127.0.0.1:" + closed, {kEsPassword},
       "Failed to create Elasticsearch client: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    startService(optionsWithSecrets(c.url, wrongRedisPassword));
    answers_.clear();
    auto health = call("GET", "/health", "", kUnauthenticated);
    EXPECT_EQ(health.body,
              R"({"elasticsearch":"not configured","redis":"not configured","service":"search-service","status":"healthy"})");
    EXPECT_EQ(call("GET", "/api/v1/search/messages?q=x").status, 200);
    ASSERT_EQ(service->stop(), 0);

    auto entries = service->logEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].at("level"), "warning");
    EXPECT_TRUE(entries[0].at("msg").as_string().starts_with(c.warning)) << entries[0].at("msg");

    std::set<std::string> forbidden = encodedForms(wrongRedisPassword);
    forbidden.merge(encodedForms(kRedisPassword));
    forbidden.merge(encodedForms(kJwtSecret));
    forbidden.insert(c.url);
    for (const auto& p : c.passwordForms) {
      forbidden.merge(encodedForms(p));
      forbidden.merge(encodedForms("elastic:" + p));
    }
    expectNoSecret(everythingShown(), forbidden);
  }
  EXPECT_EQ(redis->cmd(8, {"DBSIZE"}), "0") << "a service without the Redis password wrote to it";
}

// ---------------------------------------------------------------------------
// Outside input against the requests the service sends on.

class InjectionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    es->clearRequests();
  }


  // What reached Elasticsearch, the start-up probe aside.
  std::vector<EsStandIn::RecordedRequest> forwarded() const {
    std::vector<EsStandIn::RecordedRequest> out;
    for (auto& r : es->requests()) {
      if (r.target != "/") out.push_back(r);
    }
    return out;
  }
};

TEST_F(InjectionTest, NamesAndIdsReachElasticsearchAsOneSegmentEach) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string esTarget;  // empty: nothing may be sent (the route does not match)
    std::string storedIndex, storedId;  // set: the stand-in holds that document afterwards
  } cases[] = {
      {"POST", "/api/v1/index", R"({"index":"a/_delete_by_query?x","id":"../x","document":{}})",
       "/a%2F_delete_by_query%3Fx/_doc/..%2Fx", "a/_delete_by_query?x", "../x"},
      {"POST", "/api/v1/index", R"({"index":"%2e%2e","id":"%2F..","document":{}})",
       "/%252e%252e/_doc/%252F..", "%2e%2e", "%2F.."},
      // A second request smuggled into the request line.
      {"POST", "/api/v1/index",
       R"({"index":"velmora_users","id":"x HTTP/1.1\r\nHost: evil\r\n\r\nDELETE /_all HTTP/1.1","document":{}})",
       "/velmora_users/_doc/x%20HTTP%2F1.1%0D%0AHost%3A%20evil%0D%0A%0D%0ADELETE%20%2F_all%20HTTP%2F1.1",
       "velmora_users", "x HTTP/1.1\r\nHost: evil\r\n\r\nDELETE /_all HTTP/1.1"},
      {"POST", "/api/v1/index/message", R"({"id":"../../_cluster/settings?flat_settings#x"})",
       "/velmora_messages/_doc/..%2F..%2F_cluster%2Fsettings%3Fflat_settings%23x", "velmora_messages",
       "../../_cluster/settings?flat_settings#x"},
      {"POST", "/api/v1/index/file", R"({"id":"%00\u0000."})", "/velmora_files/_doc/%2500%00.",
       "velmora_files", std::string("%00\0.", 5)},
      {"DELETE", "/api/v1/index/messages%3Fx/%2E%2E", "", "/velmora_messages%3Fx/_doc/%2E%2E", "", ""},
      {"DELETE", "/api/v1/index/messages/%252e%252e", "", "/velmora_messages/_doc/%252e%252e", "", ""},
      {"DELETE", "/api/v1/index/messages/a%0D%0AX-Injected:%201", "",
       "/velmora_messages/_doc/a%0D%0AX-Injected%3A%201", "", ""},
      {"DELETE", "/api/v1/index/%2E%2E/%2E%2E", "", "/velmora_../_doc/%2E%2E", "", ""},
      // The caller's query string is not passed on.
      {"DELETE", "/api/v1/index/messages/m9?refresh=true&pipeline=x", "", "/velmora_messages/_doc/m9", "", ""},
      // An escaped "/" makes more path segments than the route has.
      {"DELETE", "/api/v1/index/messages/a%2Fb", "", "", "", ""},
      {"DELETE", "/api/v1/index/..%2F_all/x", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    es->clearRequests();
    auto res = call(c.method, c.target, c.body);
    auto sent = forwarded();
    if (c.esTarget.empty()) {
      EXPECT_EQ(res.status, 404);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_LT(res.status, 300) << res.body;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method == "DELETE" ? "DELETE" : "PUT");
    EXPECT_EQ(sent[0].target, c.esTarget);
    EXPECT_FALSE(sent[0].hasHeader("X-Injected"));
    if (!c.storedIndex.empty()) {
      EXPECT_TRUE(es->document(c.storedIndex, c.storedId).has_value());
    }
  }
}

TEST_F(InjectionTest, BulkAndReindexNamesStayInsideTheirJsonStrings) {
  es->putDocument("velmora_users", "u1", R"({"username":"jo"})");
  const std::string index = "velmora_messages\"}}\n{\"delete\":{\"_index\":\"velmora_users\",\"_id\":\"u1\"}}\n{\"x\":\"";
  const std::string id = "m1\"}}\n{}\n";
  json::object entry{{"index", index}, {"id", id}, {"document", json::object{{"content", "a\nb"}}}};
  auto bulk = call("POST", "/api/v1/index/bulk",
                   json::serialize(json::object{{"documents", json::array{entry}}}));
  EXPECT_EQ(bulk.status, 200);
  auto sent = forwarded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/_bulk");
  // One action line and one source line, each a JSON object of its own.
  std::string body = sent[0].body;
  ASSERT_TRUE(body.ends_with("\n"));
  body.pop_back();
  ASSERT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << body;
  auto action = json::parse(body.substr(0, body.find('\n')));
  EXPECT_EQ(action.at("index").at("_index"), index.c_str());
  EXPECT_EQ(action.at("index").at("_id"), id.c_str());
  EXPECT_EQ(json::parse(body.substr(body.find('\n') + 1)).at("content"), "a\nb");
  EXPECT_TRUE(es->document("velmora_users", "u1").has_value());

  es->clearRequests();
  const std::string reindexed = R"(velmora_messages"},"dest":{"index":"velmora_users)";
  call("POST", "/api/v1/index/reindex", json::serialize(json::object{{"index", reindexed}}));
  sent = forwarded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/_reindex");
  auto sentBody = json::parse(sent[0].body);
  EXPECT_EQ(sentBody.at("source").at("index"), reindexed.c_str());
  EXPECT_EQ(sentBody.at("dest").at("index"), (reindexed + "_reindexed").c_str());
}

TEST_F(InjectionTest, SearchParametersStayInsideTheirJsonStrings) {
  const std::string q = R"(x"}}}],"filter":[]},"size":10000,"q":{"a":{"b":")";
  const std::string workspace = R"(w"}},{"match_all":{}}]}},"size":10000,"x":{"y":")";
  auto res = call("GET", "/api/v1/search/messages?q=" + percentEncoded(q, true) +
                             "&workspace_id=" + percentEncoded(workspace, true) +
                             "&index=velmora_users&path=%2F_all");
  EXPECT_EQ(res.status, 200);
  auto sent = forwarded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/velmora_messages/_search");
  auto body = json::parse(sent[0].body);
  EXPECT_EQ(body.at("size"), 20);
  EXPECT_EQ(body.at("query").at("bool").at("must").at(0).at("match").at("content").at("query"), q.c_str());
  EXPECT_EQ(body.at("query").at("bool").at("filter").at(0).at("term").at("workspace_id"), workspace.c_str());
}

TEST_F(InjectionTest, RedisCommandsCarryTheSearchTextAsOneArgument) {
  redis->cmd(8, {"SET", "unrelated", "1"});
  redis->cmd(0, {"SET", "other-database", "1"});
  // CR LF, spaces and a RESP frame inside the query and a filter.
  const std::string target =
      "/api/v1/search/messages?q=a%0D%0AFLUSHALL%0D%0A+b%20c"
      "&workspace_id=w%0D%0A*1%0D%0A%248%0D%0AFLUSHALL%0D%0A";
  auto first = call("GET", target);
  ASSERT_EQ(first.status, 200);

  EXPECT_EQ(redis->cmd(8, {"GET", "unrelated"}), "1");
  EXPECT_EQ(redis->cmd(0, {"GET", "other-database"}), "1");
  EXPECT_EQ(redis->cmd(8, {"DBSIZE"}), "2") << "the search is cached under one key";
  // The only search key, whole: a single-element reply is rendered as is.
  const std::string key = redis->cmd(8, {"KEYS", "search:*"});
  ASSERT_TRUE(key.starts_with("search:msg:")) << key;
  EXPECT_NE(key.find("a\r\nFLUSHALL\r\n b c"), std::string::npos) << key;
  EXPECT_NE(key.find("w\r\n*1\r\n$8\r\nFLUSHALL\r\n"), std::string::npos) << key;
  EXPECT_EQ(redis->cmd(8, {"GET", key}), first.body);

  es->clearRequests();
  EXPECT_EQ(call("GET", target).body, first.body);
  EXPECT_TRUE(forwarded().empty()) << "the repeated search came from the cache";
}

}  // namespace
}  // namespace search::test
