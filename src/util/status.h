// Error values: a kind (what went wrong, for callers to branch on) and a
// fixed text with placeholders already filled, optionally wrapping the error
// that caused it ("decrypt error: invalid ciphertext length"). Callers decide
// by the kind, never by the text; the text is for people.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qx {

class Status {
 public:
  enum class Code : unsigned char {
    kOk = 0,
    kUnknown,          // a failure of no particular kind
    kNotFound,         // no such file, row, entry
    kIOError,          // the system refused a read, write, open, ...
    kCorruption,       // stored or received data is damaged
    kInvalidArgument,  // the caller's input is unusable
    kCancelled,        // stopped on request (signal, deadline, caller)
    kUnavailable,      // a service or resource cannot be reached now
    kStopped,          // a walk ended early because its callback asked to
  };

  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Error(std::string text) { return Status(Code::kUnknown, std::move(text), ""); }
  static Status NotFound(std::string text) { return Status(Code::kNotFound, std::move(text), ""); }
  static Status IOError(std::string text) { return Status(Code::kIOError, std::move(text), ""); }
  static Status Corruption(std::string text) { return Status(Code::kCorruption, std::move(text), ""); }
  static Status InvalidArgument(std::string text) { return Status(Code::kInvalidArgument, std::move(text), ""); }
  static Status Cancelled(std::string text) { return Status(Code::kCancelled, std::move(text), ""); }
  static Status Unavailable(std::string text) { return Status(Code::kUnavailable, std::move(text), ""); }
  static Status Stopped(std::string text) { return Status(Code::kStopped, std::move(text), ""); }
  // `text` followed by ": " and the system's text for `err`; the kind follows
  // from the errno value (ENOENT/ENOTDIR not found, EINVAL/ENAMETOOLONG invalid
  // argument, anything else an I/O error).
  static Status FromErrno(int err, const std::string& text) {
    return Status(CodeOfErrno(err), text + ": " + ErrnoText(err), "");
  }
  // An error whose text is `text` and whose cause is `cause`; ToString joins
  // them with ": ". It keeps the cause's kind. Wrapping a success yields a
  // success.
  static Status Wrap(const Status& cause, std::string text) {
    if (cause.ok()) return Status();
    return Status(cause.code_, std::move(text), cause.ToString());
  }

  // The system's text for an errno value ("No such file or directory").
  static std::string ErrnoText(int err) { return std::strerror(err); }
  static Code CodeOfErrno(int err) {
    switch (err) {
      case ENOENT:
      case ENOTDIR: return Code::kNotFound;
      case EINVAL:
      case ENAMETOOLONG: return Code::kInvalidArgument;
      case EINTR:
      case ECANCELED: return Code::kCancelled;
      default: return Code::kIOError;
    }
  }

  bool ok() const { return code_ == Code::kOk; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsIOError() const { return code_ == Code::kIOError; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsCancelled() const { return code_ == Code::kCancelled; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  bool IsStopped() const { return code_ == Code::kStopped; }
  // The error's own text, without its cause.
  const std::string& text() const { return text_; }
  // The cause's full text; empty when there is none.
  const std::string& cause() const { return cause_; }
  // The full text as shown to users; empty for success.
  std::string ToString() const {
    if (ok()) return "";
    if (cause_.empty()) return text_;
    return text_ + ": " + cause_;
  }
  bool operator==(const Status&) const = default;

 private:
  Status(Code code, std::string text, std::string cause)
      : code_(code), text_(std::move(text)), cause_(std::move(cause)) {}
  Code code_ = Code::kOk;
  std::string text_;
  std::string cause_;
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  Status status() const { return ok() ? Status() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace qx

// Early return of a failed Status.
#define QX_RETURN_IF_ERROR(expr)        \
  do {                                  \
    ::qx::Status qx_status_ = (expr);   \
    if (!qx_status_.ok()) return qx_status_; \
  } while (0)
