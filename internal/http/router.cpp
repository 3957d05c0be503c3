/*
 * Registers routes with their handler chains and dispatches requests to them. Each route copies
 * the global steps present when it is registered, then its group's steps, then the endpoint, so
 * use() must come before handle() for a step to apply. serve matches the method and the decoded
 * path segment by segment, fills the path parameters and runs the route's chain. On a miss it
 * tries a trailing-slash redirect. Failing that, it runs the global chain with status 404 and
 * supplies a default body.
 */
#include "internal/http/router.h"

#include "internal/http/url.h"

#include <boost/container/small_vector.hpp>

#include <iomanip>
#include <ostream>

namespace search::http {
namespace {

// Matched for every request: the segments of a usual path fit on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

// The segments are views into path and live only as long as it does. '/a//b/' splits into 'a', '',
// 'b', '', so empty segments are kept and compared.
Segments splitPath(std::string_view path) {
  Segments out;
  // A path always starts with "/"; "/" alone has one empty segment.
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Keeps letters, digits, "/" and "-", and folds runs of "/" into one.
std::string cleanForwardedPrefix(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
    if (!keep) continue;
    // Runs of slashes fold into one, and all other characters are dropped: '//api//v1' becomes
    // '/api/v1', and '/a.b' becomes '/ab'.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// Used for the Location text placed inside the href attribute of the redirect body.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Router::Router(bool debug, std::ostream& out) : debug_(debug), out_(out) {
  if (debug_) {
    out_ << "[debug] Running in debug mode. Set ENVIRONMENT=production to turn these lines off.\n"
         << std::flush;
  }
}

void Router::Group::handle(std::string_view method, std::string_view path, std::string_view name,
                           Handler endpoint) {
  // The prefix and path are joined verbatim, with no slash added or removed: '/api' and '/search'
  // give '/api/search'.
  router_.add(method, prefix_ + std::string(path), name, steps_, std::move(endpoint));
}

void Router::handle(std::string_view method, std::string_view path, std::string_view name,
                    Handler endpoint) {
  add(method, std::string(path), name, {}, std::move(endpoint));
}

void Router::add(std::string_view method, std::string path, std::string_view name,
                 const Chain& steps, Handler endpoint) {
  Route r;
  r.method = std::string(method);
  // Copies the global steps as they are now; steps added later with use() never reach this route.
  r.chain = global_;
  r.chain.insert(r.chain.end(), steps.begin(), steps.end());
  r.chain.push_back(std::move(endpoint));
  // The segments are copied into owned strings before path is moved into the route.
  for (auto seg : splitPath(path)) r.segments.emplace_back(seg);
  r.path = std::move(path);
  if (debug_) {
    out_ << "[debug] " << std::left << std::setw(7) << r.method << ' ' << std::setw(25) << r.path
         << " --> " << name << " (" << r.chain.size() << " handlers)\n"
         << std::flush;
  }
  routes_.push_back(std::move(r));
}

const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  // A path without a leading '/' matches nothing, since splitPath assumes one.
  if (path.empty() || path.front() != '/') return nullptr;
  auto segs = splitPath(path);
  // Routes are tried in registration order, and the first full match wins.
  for (const auto& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& want = r.segments[i];
      if (!want.empty() && want.front() == ':') {
        // A ':name' segment accepts any non-empty segment.
        ok = !segs[i].empty();
      } else {
        ok = want == segs[i];
      }
    }
    if (!ok) continue;
    // Parameters are collected only after the whole route matched, so a partial match never writes
    // into params. Route '/docs/:id' on '/docs/42' adds ('id', '42').
    if (params) {
      for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& want = r.segments[i];
        if (!want.empty() && want.front() == ':') params->emplace_back(want.substr(1), segs[i]);
      }
    }
    return &r;
  }
  return nullptr;
}

bool Router::redirectTrailingSlash(Context& ctx) const {
  const std::string& path = ctx.request.path;
  // The root path and CONNECT requests never redirect.
  if (path == "/" || ctx.request.verb == boost::beast::http::verb::connect) return false;
  std::string alt = path;
  // '/docs/' tries '/docs', and '/docs' tries '/docs/'.
  if (alt.size() > 1 && alt.back() == '/') {
    alt.pop_back();
  } else {
    alt.push_back('/');
  }
  // The alternative path must have a route under the same method.
  if (match(ctx.request.method, alt, nullptr) == nullptr) return false;

  std::string location;
  // Trailing slashes are trimmed and a leading one is added, so a prefix of 'api/' and the path
  // '/docs' give '/api/docs'.
  std::string prefix = cleanForwardedPrefix(ctx.request.header("X-Forwarded-Prefix"));
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) {
    if (prefix.front() != '/') location.push_back('/');
    location += prefix;
  }
  // alt is the decoded path, so it is encoded again for the header.
  location += encodePath(alt);
  // The query is appended as it arrived, without decoding.
  if (!ctx.request.query.empty()) {
    location.push_back('?');
    location += ctx.request.query;
  }

  bool get = ctx.request.verb == boost::beast::http::verb::get;
  // GET gets 301; other methods get 307, so the client repeats the same method and body.
  ctx.status = get ? 301 : 307;
  // Headers already on the context are dropped, so the redirect carries only Location, plus
  // Content-Type for GET.
  ctx.headers.clear();
  ctx.headers.emplace_back("Location", location);
  if (get) {
    ctx.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    ctx.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  if (debug_) {
    out_ << "[debug] redirecting request " << ctx.status << ": " << path << " --> " << location
         << '\n'
         << std::flush;
  }
  return true;
}

boost::asio::awaitable<void> Router::serve(Context& ctx) const {
  if (const Route* r = match(ctx.request.method, ctx.request.path, &ctx.params)) {
    // The chain runs with the parameters that match just added to ctx.params.
    co_await ctx.run(r->chain);
    co_return;
  }
  if (redirectTrailingSlash(ctx)) co_return;

  // The status is set to 404 before the global steps run, so they see it and may replace it.
  ctx.status = 404;
  co_await ctx.run(global_);
  // The default text is written only if ctx.answered() is false, the status is still 404 and no
  // step wrote a body.
  if (!ctx.answered() && ctx.status == 404 && ctx.body.empty()) {
    ctx.setHeader("Content-Type", "text/plain");
    ctx.body = "404 page not found";
  }
}

}  // namespace search::http
