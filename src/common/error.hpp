// Error values. Operations return Result<T> (std::expected<T, Error>); nothing throws
// across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quorvel {

// An error is its message; a wrapping error ("prefix: inner") keeps the inner one
// attached so callers can still inspect it. An error of a failed system call also
// keeps its errno, so that a caller can tell a missing file from an unreadable one.
class Error {
 public:
  explicit Error(std::string message, int systemErrno = 0)
      : message_(std::move(message)), systemErrno_(systemErrno) {}

  // Builds "prefix: <inner message>" and keeps `inner` reachable through inner().
  static Error wrap(const std::string& prefix, const Error& inner) {
    Error e(prefix + ": " + inner.message());
    e.inner_ = std::make_shared<const Error>(inner);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }
  // The errno of the system call that failed, or 0 when the error is not one's.
  int systemErrno() const { return systemErrno_; }

 private:
  std::string message_;
  int systemErrno_ = 0;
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
