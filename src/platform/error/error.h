// Errors as values.
//
// An `Error` is either empty (success) or carries a message and, optionally,
// the error it wraps and a machine-checkable code. Functions return it last;
// `Result<T>` carries a value or an error.
//
//   platform::Error err = DoThing();
//   if (err) return platform::Error::Wrap("doing thing: ", err);
//
// Thread-compatible: a value may be read from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace platform {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : state_(std::make_shared<const State>(State{std::move(message), code, nullptr})) {}

  // An error whose text is `prefix` followed by the cause's text, keeping the
  // cause attached (and its code visible through Is()).
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e;
    e.state_ = std::make_shared<const State>(
        State{std::string(prefix) + cause.message(), {}, cause.state_});
    return e;
  }

  // An error built from an operating-system error number.
  static Error FromErrno(std::string message, int errnum) {
    return Error(std::move(message), std::error_code(errnum, std::generic_category()));
  }

  explicit operator bool() const { return state_ != nullptr; }

  // The empty text for no error.
  const std::string& message() const {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }

  std::error_code code() const { return state_ ? state_->code : std::error_code{}; }

  // True when this error or any error it wraps carries `code`.
  bool Is(std::error_code code) const {
    for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
      if (s->code == code) return true;
    }
    return false;
  }

 private:
  struct State {
    std::string message;
    std::error_code code;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

// A value or an error. A Result made from an empty Error is still a failure:
// a bug that lost the cause must not read as success.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)                        // NOLINT: implicit by design
      : v_(error ? std::move(error) : Error(std::string(kEmptyErrorText))) {}

  static constexpr std::string_view kEmptyErrorText =
      "internal error: a failure was reported without an error";

  bool ok() const { return std::holds_alternative<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  // The empty error when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
