// Errors as values: every fallible operation returns its results together
// with an Error that is ok on success and carries a kind and a one-line
// message on failure. This is the one error type of the code base.
//
//   Error err = properties.Load(path);
//   if (err.IsNotFound()) ...
//   if (!err.ok()) return err;
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quellor {

class Error {
 public:
  enum class Kind {
    kOk,
    kNotFound,      // a named thing (server, protocol, file, tool) is not there
    kInvalidInput,  // a value from outside is malformed or out of range
    kPartlyInvalid, // a value from outside was read, but for parts that are
                    // malformed or out of range and kept their old value
    kIOError,       // a file, terminal or pipe operation failed
    kToolFailed,    // an external tool ran and failed, or could not be started
    kUnreachable,   // a peer (the service, the account API) gave no usable answer
    kNoAnswer,      // a peer gave no answer at all: not running, or silent
    kUnauthorized,  // a peer answered that it does not know who asks
    kRejected,      // a peer answered, but refused (an error status)
    kInternal,      // an invariant of this program broke
  };

  Error() = default;  // ok

  static Error NotFound(std::string message) { return {Kind::kNotFound, std::move(message)}; }
  static Error InvalidInput(std::string message) { return {Kind::kInvalidInput, std::move(message)}; }
  static Error PartlyInvalid(std::string message) { return {Kind::kPartlyInvalid, std::move(message)}; }
  static Error IOError(std::string message) { return {Kind::kIOError, std::move(message)}; }
  static Error ToolFailed(std::string message) { return {Kind::kToolFailed, std::move(message)}; }
  static Error Unreachable(std::string message) { return {Kind::kUnreachable, std::move(message)}; }
  static Error NoAnswer(std::string message) { return {Kind::kNoAnswer, std::move(message)}; }
  static Error Unauthorized(std::string message) { return {Kind::kUnauthorized, std::move(message)}; }
  static Error Rejected(std::string message) { return {Kind::kRejected, std::move(message)}; }
  static Error Internal(std::string message) { return {Kind::kInternal, std::move(message)}; }
  // An error of a kind known only at run time, such as one that came from
  // another program or gains context; kOk gives an internal error.
  static Error OfKind(Kind kind, std::string message) {
    return {kind == Kind::kOk ? Kind::kInternal : kind, std::move(message)};
  }

  bool ok() const { return kind_ == Kind::kOk; }
  bool IsNotFound() const { return kind_ == Kind::kNotFound; }
  bool IsInvalidInput() const { return kind_ == Kind::kInvalidInput; }
  bool IsPartlyInvalid() const { return kind_ == Kind::kPartlyInvalid; }
  bool IsIOError() const { return kind_ == Kind::kIOError; }
  bool IsToolFailed() const { return kind_ == Kind::kToolFailed; }
  bool IsUnreachable() const { return kind_ == Kind::kUnreachable; }
  bool IsNoAnswer() const { return kind_ == Kind::kNoAnswer; }
  bool IsUnauthorized() const { return kind_ == Kind::kUnauthorized; }
  bool IsRejected() const { return kind_ == Kind::kRejected; }
  bool IsInternal() const { return kind_ == Kind::kInternal; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  std::string message_;
};

// "context: text" with the C library's text for errno value `err`, its
// first letter in lower case as every message here is written: an I/O
// error, or not-found for ENOENT.
Error ErrnoError(std::string_view context, int err);

// One result beside its error; on failure `value` is the empty value.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace quellor
