/*
 * Builds the request-chain steps: exception recovery, request logging, CORS headers, request ids
 * and bearer-token authentication. Recovery and Logger wrap the rest of the chain by awaiting
 * c.next() and acting after it returns. The other steps only set headers or values on the context,
 * and Auth and CORS can stop the chain with an abort. Values stored with c.set, request_id and
 * user_id, are how later steps see their results.
 */
#include "internal/middleware/middleware.h"

#include "internal/json/writer.h"
#include "internal/middleware/verified_tokens.h"

#include <boost/beast/core/string.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <execinfo.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <string>

namespace search::middleware {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kVerifiedTokenBytes = 1024 * 1024;

// Rethrowing is the only way to inspect an exception_ptr; a non-standard exception yields a fixed
// text.
std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string callStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block, so a single free releases all the strings; when
  // it fails, each frame is printed as '?'.
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += symbols ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

// Headers whose values are someone's credentials: masked in diagnostics.
bool carriesCredentials(std::string_view name) {
  for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (boost::beast::iequals(name, secret)) return true;
  }
  return false;
}

std::string requestHead(const http::Request& req) {
  std::string out;
  out += req.method;
  out += ' ';
  out += req.target;
  out += " HTTP/1.1\n";
  if (req.headers) {
    for (const auto& f : *req.headers) {
      out += f.name_string();
      out += ": ";
      // The comparison ignores case, so 'authorization' is masked too, and the value is replaced
      // by a single star.
      if (carriesCredentials(f.name_string())) {
        out += "*";
      } else {
        out += f.value();
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace

http::Handler Recovery(log::Logger& logger, bool debug) {
  return [&logger, debug](http::Context& c) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await c.next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    std::string text = "[Recovery] panic recovered:\n";
    if (debug) text += requestHead(c.request) + "\n";
    text += exceptionText(failure) + "\n" + callStack();
    logger.plain(text);
    // Headers set by earlier steps (CORS, request id) stay on the answer.
    c.body.clear();
    std::erase_if(c.headers,
                  [](const auto& h) { return boost::beast::iequals(h.first, "Content-Type"); });
    c.abortWithStatus(500);
  };
}

http::Handler Logger(log::Logger& logger) {
  return [&logger](http::Context& c) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await c.next();
    // Latency includes every later step, since the clock starts before c.next() and stops after it
    // returns.
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    // method and path are views into the request, and info copies them into the log line before
    // returning.
    logger.info("Request", {{"status", static_cast<std::int64_t>(c.status)},
                            {"latency", static_cast<std::int64_t>(latency)},
                            {"method", c.request.method},
                            {"path", std::string_view(c.request.path)}});
  };
}

http::Handler CORS() {
  return [](http::Context& c) -> asio::awaitable<void> {
    c.setHeader("Access-Control-Allow-Origin", "*");
    c.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    c.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // The headers are set before the OPTIONS check, so a preflight's 204 carries them too.
    if (c.request.method == "OPTIONS") {
      c.body.clear();
      c.abortWithStatus(204);
    }
    co_return;
  };
}

http::Handler RequestID() {
  return [](http::Context& c) -> asio::awaitable<void> {
    std::string id(c.request.header("X-Request-ID"));
    if (id.empty()) {
      // Request ids need to be unique, not secret: a per-thread generator
      // seeded from the system's random source avoids a syscall per request.
      thread_local boost::uuids::random_generator_mt19937 generate;
      id = boost::uuids::to_string(generate());
    }
    // A client-sent id is echoed back unchanged.
    c.setHeader("X-Request-ID", id);
    c.set("request_id", boost::json::value(id));
    co_return;
  };
}

http::Handler Auth(std::string jwtSecret) {
  return [secret = std::move(jwtSecret)](http::Context& c) -> asio::awaitable<void> {
    auto refuse = [&c](std::string_view why) {
      c.json(401, json::errorBody(why));
      c.abort();
    };
    std::string_view header = c.request.header("Authorization");
    if (header.empty()) {
      refuse("Authorization required");
      co_return;
    }
    // Exactly "Bearer", one blank, and a token without blanks.
    auto blank = header.find(' ');
    // For example, 'Bearer abc' passes, while 'bearer abc', 'Bearer  abc' and 'Bearer a b' are all
    // refused.
    if (blank == std::string_view::npos || header.substr(0, blank) != "Bearer" ||
        header.find(' ', blank + 1) != std::string_view::npos) {
      refuse("Invalid authorization header");
      co_return;
    }
    // Clients send the same token for as long as it lives: each I/O thread
    // remembers the tokens it verified.
    thread_local VerifiedTokens verified(kVerifiedTokenBytes);
    // One cache per thread serves every Auth handler on that thread, and a handler with a
    // different secret empties it when used.
    auto subject = verified.verify(header.substr(blank + 1), secret, std::time(nullptr));
    if (!subject) {
      refuse("Invalid token");
      co_return;
    }
    // The subject is stored as decoded, which is null when the token has no sub claim.
    c.set("user_id", std::move(subject).value());
  };
}

}  // namespace search::middleware
