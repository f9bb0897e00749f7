// Errors as values. An Error carries a fixed message text; an empty text means
// "no error". Result<T> pairs a value with an Error for operations that produce one.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace plx::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return !message_.empty(); }  // true when there IS an error
  const std::string& message() const { return message_; }

  // Returns a new error whose text is "prefix: message".
  Error Wrap(const std::string& prefix) const { return Error(prefix + ": " + message_); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
};

// Thrown for internal preconditions the program never violates ("could not find
// insertion point", "cannot add to a packed unit"). Escaping to the entry routine it
// ends the process with status 125; inside a task the robust runner restarts the body.
class ProgrammingError : public std::logic_error {
 public:
  explicit ProgrammingError(const std::string& text) : std::logic_error(text) {}
};

// A value or an error. Accessing value() of a failed result is a programming error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A failed result needs an error; an empty one would report ok() without a value.
  Result(Error err) : err_(std::move(err)) {  // NOLINT
    if (err_.ok()) throw ProgrammingError("Result built from an empty error");
  }
  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace plx::core
