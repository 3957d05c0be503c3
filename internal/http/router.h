#pragma once

#include "internal/http/context.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace search::http {

// A small router: routes match the method and the percent-decoded path
// exactly; ":name" segments match one non-empty segment. Requests that match
// no route get a trailing-slash redirect when the path with one "/" added or
// removed has a route of the same method, and otherwise run the global chain
// with status 404 and end as a plain-text "404 page not found".
class Router {
 public:
  // In debug mode the router prints its routes and redirects on `out`.
  Router(bool debug, std::ostream& out);

  class Group {
   public:
    void use(Handler step) { steps_.push_back(std::move(step)); }
    void handle(std::string_view method, std::string_view path, std::string_view name,
                Handler endpoint);

   private:
    friend class Router;
    Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    Router& router_;
    std::string prefix_;
    Chain steps_;
  };

  void use(Handler step) { global_.push_back(std::move(step)); }
  Group group(std::string prefix) { return Group(*this, std::move(prefix)); }
  void handle(std::string_view method, std::string_view path, std::string_view name,
              Handler endpoint);

  boost::asio::awaitable<void> serve(Context& ctx) const;

  bool debug() const { return debug_; }

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;  // ":name" for parameters
    Chain chain;
  };

  void add(std::string_view method, std::string path, std::string_view name, const Chain& steps,
           Handler endpoint);
  const Route* match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  bool redirectTrailingSlash(Context& ctx) const;

  bool debug_;
  std::ostream& out_;
  Chain global_;
  std::vector<Route> routes_;
};

}  // namespace search::http
