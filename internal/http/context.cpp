/*
 * Keeps per-request state and runs a chain of steps over it. Header, parameter and value lookups
 * are linear scans over small vectors. run and next share one index, so a step that calls next
 * runs the rest of the chain itself, and the outer loop then finds the chain finished.
 */
#include "internal/http/context.h"

#include <boost/beast/core/string.hpp>

namespace search::http {

std::string_view Request::header(std::string_view name) const {
  // An unset header set and a missing header both give an empty view, so these cannot be told
  // apart from an empty value.
  if (headers == nullptr) return {};
  auto it = headers->find(name);
  if (it == headers->end()) return {};
  return it->value();
}

void Context::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) {
      v.assign(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Context::responseHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return {};
}

void Context::json(unsigned code, std::string jsonText) {
  status = code;
  // The header is added only when none is set yet, so a second json call does not add a second
  // one.
  if (responseHeader("Content-Type").empty()) {
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  body = std::move(jsonText);
  answered_ = true;
}

void Context::abortWithStatus(unsigned code) {
  // The body is left as it is; only the status changes and the chain stops.
  status = code;
  answered_ = true;
  aborted_ = true;
}

boost::asio::awaitable<void> Context::next() {
  // The increment skips the step that called next. For three steps, if step 0 calls next, steps 1
  // and 2 run and index_ ends at 3; run's ++ then makes it 4, so nothing runs twice.
  ++index_;
  while (index_ < chain_->size() && !aborted_) {
    co_await (*chain_)[index_](*this);
    ++index_;
  }
}

boost::asio::awaitable<void> Context::run(const Chain& chain) {
  chain_ = &chain;
  index_ = 0;
  while (index_ < chain_->size() && !aborted_) {
    co_await (*chain_)[index_](*this);
    ++index_;
  }
}

std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // The match is case-sensitive, and the first pair with that name wins.
    if (k == name) return v;
  }
  return {};
}

void Context::set(std::string_view key, boost::json::value v) {
  for (auto& [k, val] : values_) {
    if (k == key) {
      val = std::move(v);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(v));
}

const boost::json::value* Context::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    // A later set of a new key can reallocate values_, which invalidates this pointer.
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace search::http
