/*
 * Test helper that runs one request through an http::Router without a socket. dispatch fills the
 * Context's request from a method, a target and headers, and splits the target at the first '?'
 * into path and query. It then runs router.serve on a private io_context until the coroutine is
 * done. Dispatched hands the Context back so tests can read the response, for example through
 * header().
 */
#pragma once

#include "internal/http/context.h"
#include "internal/http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <string>
#include <utility>
#include <vector>

namespace search::test {

// Runs one request through a router without a socket.
struct Dispatched {
  http::Context ctx;
  std::string header(std::string_view name) const {
    return std::string(ctx.responseHeader(name));
  }
};

inline Dispatched dispatch(const http::Router& router, std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Dispatched d;
  boost::beast::http::fields fields;
  for (auto& [k, v] : headers) fields.insert(k, v);
  // These locals own the text that the request fields below are set from, and they live only until
  // dispatch returns.
  std::string methodText = method;
  std::string targetText = target;
  auto& req = d.ctx.request;
  req.verb = boost::beast::http::string_to_verb(methodText);
  req.method = methodText;
  req.target = targetText;
  std::string_view t = targetText;
  // "/search?q=x" gives rawPath "/search" and query "q=x"; with no '?', find returns npos,
  // substr(0, npos) keeps the whole target and query is left as it was.
  auto q = t.find('?');
  req.rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.query = t.substr(q + 1);
  req.path = std::string(req.rawPath);  // targets in these tests hold no escapes
  req.headers = &fields;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, router.serve(d.ctx), boost::asio::detached);
  // run returns once the spawned serve coroutine has finished and no work is left, so the response
  // is complete in d.ctx.
  ioc.run();
  // The request fields that were set from dispatch's locals (fields and the text copies) are reset
  // before those locals go away, so the returned Context keeps nothing that points into this
  // frame.
  req.headers = nullptr;
  req.method = {};
  req.target = {};
  req.rawPath = {};
  req.query = {};
  return d;
}

}  // namespace search::test
