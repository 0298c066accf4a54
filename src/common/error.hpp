// Error values. Operations return Result<T> (std::expected<T, Error>); nothing throws
// across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quorvel {

// An error is its message; a wrapping error ("prefix: inner") keeps the inner one
// attached so callers can still inspect it.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Builds "prefix: <inner message>" and keeps `inner` reachable through inner().
  static Error wrap(const std::string& prefix, const Error& inner) {
    Error e(prefix + ": " + inner.message());
    e.inner_ = std::make_shared<const Error>(inner);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace quorvel
