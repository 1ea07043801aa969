// Error values: a fixed text with placeholders already filled, optionally
// wrapping the error that caused it ("decrypt error: invalid ciphertext length").
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qx {

class Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Error(std::string text) { return Status(std::move(text), ""); }
  // `text` followed by ": " and the system's text for `err`.
  static Status FromErrno(int err, const std::string& text) { return Error(text + ": " + ErrnoText(err)); }
  // An error whose text is `text` and whose cause is `cause`; ToString joins
  // them with ": ". Wrapping a success yields a success.
  static Status Wrap(const Status& cause, std::string text) {
    if (cause.ok()) return Status();
    return Status(std::move(text), cause.ToString());
  }

  // The system's text for an errno value ("No such file or directory").
  static std::string ErrnoText(int err) { return std::strerror(err); }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The error's own text, without its cause.
  const std::string& text() const { return text_; }
  // The cause's full text; empty when there is none.
  const std::string& cause() const { return cause_; }
  // The full text as shown to users; empty for success.
  std::string ToString() const {
    if (!error_) return "";
    if (cause_.empty()) return text_;
    return text_ + ": " + cause_;
  }
  bool operator==(const Status&) const = default;

 private:
  Status(std::string text, std::string cause)
      : error_(true), text_(std::move(text)), cause_(std::move(cause)) {}
  bool error_ = false;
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
