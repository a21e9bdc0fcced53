#pragma once
// Small error type for the layers below the engine: what went wrong, and the
// operating system's own words, with context prepended by each caller.
#include <string>
#include <utility>

namespace isp {

enum class ErrorKind { None, NotFound, Busy, PermissionDenied, Io, Invalid, Timeout, Closed };

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static Status ok() { return {}; }

  bool isOk() const { return kind_ == ErrorKind::None; }
  explicit operator bool() const { return isOk(); }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "opening COM3: " + "Permission denied"
  Status prepend(const std::string& context) const {
    return isOk() ? *this : Status(kind_, context + ": " + message_);
  }

 private:
  ErrorKind kind_ = ErrorKind::None;
  std::string message_;
};

}  // namespace isp
