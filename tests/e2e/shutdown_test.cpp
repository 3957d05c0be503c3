#include "tests/e2e/fixture.h"
#include "tests/support/ports.h"

#include <signal.h>

#include <future>
#include <thread>

namespace search::test {
namespace {

using namespace std::chrono_literals;
class ShutdownTest : public ServiceTest {
 protected:
  // Starts a /health request whose Elasticsearch probe the stand-in answers
  // only after `delay`, and returns once that probe has reached the stand-in.
  std::future<HttpResponse> slowHealthRequest(std::chrono::milliseconds delay) {
    es->setHandler([delay](const EsStandIn::RecordedRequest& r) {
      auto reply = EsStandIn::defaultReply(r);
      reply.delay = delay;
      return reply;
    });
    auto inFlight = std::async(std::launch::async, [this] { return get("/health"); });
    // The start-up probe and this one.
    EXPECT_TRUE(es->waitForRequests(2, 5s));
    return inFlight;
  }
};

TEST_F(ShutdownTest, RequestInFlightCompletesThenTheProcessExitsZero) {
  auto& svc = startService();
  auto inFlight = slowHealthRequest(1500ms);
  svc.process().signal(SIGTERM);

  auto r = inFlight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("elasticsearch":"connected")"), std::string::npos);

  auto status = svc.process().wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(portAcceptsConnections(svc.port()));
  auto plain = svc.plainLines();
  ASSERT_FALSE(plain.empty());
  EXPECT_NE(plain.back().find("Search service stopped"), std::string::npos);
}

TEST_F(ShutdownTest, NewConnectionsAreRefusedDuringTheStop) {
  auto& svc = startService();
  auto inFlight = slowHealthRequest(2000ms);
  svc.process().signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(portAcceptsConnections(svc.port()));
  EXPECT_EQ(inFlight.get().status, 200);
  EXPECT_EQ(svc.process().wait(15s).value_or(-1), 0);
}

TEST_F(ShutdownTest, IdleKeepAliveConnectionsDoNotHoldTheStop) {
  auto& svc = startService();
  HttpConnection idle(svc.port());
  HttpRequest req;
  req.target = "/health";
  ASSERT_EQ(idle.send(req).status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ShutdownTest, ASecondSignalChangesNothing) {
  auto& svc = startService();
  auto inFlight = slowHealthRequest(1500ms);
  svc.process().signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  svc.process().signal(SIGINT);
  EXPECT_EQ(inFlight.get().status, 200);
  EXPECT_EQ(svc.process().wait(15s).value_or(-1), 0);
}

}  // namespace
}  // namespace search::test

namespace search::test {
namespace {

TEST_F(ShutdownTest, DeadlinePassingStillEndsWithStatusZero) {
  auto& svc = startService();
  es->setHandler([](const EsStandIn::RecordedRequest& r) {
    auto reply = EsStandIn::defaultReply(r);
    reply.action = EsStandIn::Reply::Action::Hang;
    return reply;
  });
  auto stuck = std::async(std::launch::async, [&] {
    try {
      return get("/health").status;
    } catch (const std::exception&) {
      return 0u;  // the connection dies with the process
    }
  });
  ASSERT_TRUE(es->waitForRequests(2, 5s));
  auto start = std::chrono::steady_clock::now();
  svc.process().signal(SIGTERM);
  auto status = svc.process().wait(20s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  EXPECT_NE(svc.process().stderrText().find("Search service stopped"), std::string::npos);
  es->stop();
  EXPECT_EQ(stuck.get(), 0u);
}

}  // namespace
}  // namespace search::test
