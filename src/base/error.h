// Errors as values. An Error carries a message that grows lower-case context
// prefixes as it travels up ("migration 3: no such table: notes") and a kind that
// callers may test instead of matching texts. Result<T> holds either a value or an
// Error; nothing here throws across module boundaries.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn {

enum class ErrorKind {
  Other,
  NotFound,          // a looked-up row or file does not exist
  RevisionConflict,  // the base revision no longer matches the stored one
  InvalidInput,      // the caller's input was refused
  TooLarge,          // a size limit was exceeded
  Timeout,           // a deadline passed
  Cancelled,         // the caller gave up on the operation
  Closed,            // the peer or the process went away
  Damaged,           // stored bytes are not what was written: retrying cannot help
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // Prefixes the message with "context: ", keeping the kind.
  Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message_, kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
};

// The caller's input was refused, for the reason given.
inline Error refused(std::string_view message) {
  return Error(std::string(message), ErrorKind::InvalidInput);
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }

}  // namespace tarn

// Early return of a failed Result/Status from a function returning any Result.
#define TARN_TRY(expr)                                  \
  do {                                                  \
    auto tarn_try_result_ = (expr);                     \
    if (!tarn_try_result_.ok())                         \
      return tarn_try_result_.error();                  \
  } while (0)

// Same, with a context prefix added to the error.
#define TARN_TRY_WRAP(expr, context)                    \
  do {                                                  \
    auto tarn_try_result_ = (expr);                     \
    if (!tarn_try_result_.ok())                         \
      return tarn_try_result_.error().wrap(context);    \
  } while (0)
