#pragma once

#include <string>
#include <utility>
#include <variant>

namespace search {

// An error as a value: a text meant for logs and operators. It never holds a
// secret (passwords are never put into error texts).
struct Error {
  std::string message;
};

// A value or an error. Operations that can fail return this instead of
// throwing across layers.
template <class T>
class Result {
 public:
  // Coroutine machinery needs a default; it never reaches a caller.
  Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that only succeed or fail.
struct Ok {};
using Status = Result<Ok>;

}  // namespace search
