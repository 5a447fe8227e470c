// Error values for expected failures (network, parse, refusal).
//
// An Error is either "none" (success; `ok()` is true and it renders as
// "<nil>") or a message with an optional cause. The text of a wrapping error
// is "message: cause". Errors are cheap to copy (shared immutable state) and
// sentinel errors compare by identity with `is`.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace zel {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message)
      : rep_(std::make_shared<const Rep>(std::move(message), nullptr)) {}
  Error(std::string message, const Error& cause)
      : rep_(std::make_shared<const Rep>(std::move(message), cause.rep_)) {}

  // The one test of success; there is deliberately no conversion to bool,
  // whose meaning would be the opposite of Result's.
  bool ok() const { return rep_ == nullptr; }

  // The message without the cause; empty for no error.
  std::string message() const { return rep_ ? rep_->message : std::string(); }
  // The wrapped error; no error when there is none.
  Error cause() const { return rep_ ? Error(rep_->cause) : Error(); }
  // "message: cause" for a wrapping error, "<nil>" for no error.
  std::string text() const {
    if (!rep_) return "<nil>";
    std::string out = rep_->message;
    for (const Rep* c = rep_->cause.get(); c; c = c->cause.get()) out += ": " + c->message;
    return out;
  }
  // True when this error, or any error in its cause chain, is `target`
  // (identity, not text).
  bool is(const Error& target) const {
    if (!target.rep_) return !rep_;
    for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
      if (r == target.rep_.get()) return true;
    }
    return false;
  }

 private:
  struct Rep {
    Rep(std::string m, std::shared_ptr<const Rep> c) : message(std::move(m)), cause(std::move(c)) {}
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an Error. Access to the wrong side aborts (an invariant breach).
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {
    if (std::get<Error>(v_).ok()) std::abort();  // a Result error must be set
  }

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zel

// "%v" of an error: its text, or "<nil>" when there is none.
template <>
struct fmt::formatter<zel::Error> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const zel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
