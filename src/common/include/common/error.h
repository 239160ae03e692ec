// Errors as values: every fallible operation returns its results together
// with an Error that is empty on success and carries a one-line message on
// failure. This is the one error type of the code base.
#pragma once

#include <string>
#include <utility>

namespace quellor {

class Error {
 public:
  Error() = default;  // no error

  // A failure with the given message.
  static Error New(std::string message) { return Error(std::move(message)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true on failure
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

// One result beside its error; on failure `value` is the empty value.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace quellor
