#pragma once

#include "tests/support/es_stand_in.h"
#include "tests/support/http_client.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_process.h"
#include "tests/support/tokens.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace search::test {

// The service as a process, with the Elasticsearch stand-in and a real
// redis-server, all on loopback and all stopped by the fixture.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es = std::make_unique<EsStandIn>();
    redis = std::make_unique<RedisServer>();
  }

  ServiceProcess::Options options() const {
    ServiceProcess::Options o;
    o.elasticsearchUrl = es->url();
    o.redisPort = redis->port();
    return o;
  }

  ServiceProcess& startService() { return startService(options()); }
  ServiceProcess& startService(ServiceProcess::Options o) {
    service = std::make_unique<ServiceProcess>(std::move(o));
    return *service;
  }

  HttpResponse get(const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return httpGet(service->port(), target, std::move(headers));
  }

  // A request with a valid token for the "test-secret" key.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers.emplace_back("Authorization", bearerFor("test-secret"));
    return httpRequest(service->port(), r);
  }

  std::unique_ptr<EsStandIn> es;
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<ServiceProcess> service;
};

}  // namespace search::test
