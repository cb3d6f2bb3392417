// A value or an error. Operations across module boundaries return these instead of
// throwing. An error carries a code (what callers branch on), the errno of the system
// call that failed (where there is one) and its text: the user-facing (Korean) sentence,
// or the text of the lower-level error it wraps. Callers act on the code, never on the
// text.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace app_lib::base {

// The kind of a failure. A module whose callers branch on the kinds of its failures
// declares an enum class for them, and its errors carry one of its values; every other
// failure has the generic code. Codes of different enums never compare equal.
class ErrorCode {
 public:
  constexpr ErrorCode() = default;  // generic
  template <class E>
    requires std::is_enum_v<E>
  constexpr ErrorCode(E value)  // NOLINT: implicit by design
      : domain_(&kDomain<E>), value_(static_cast<int>(value)) {}

  constexpr bool generic() const { return domain_ == nullptr; }
  friend constexpr bool operator==(const ErrorCode&, const ErrorCode&) = default;

 private:
  template <class E>
  static constexpr char kDomain = 0;  // one address per enum
  const void* domain_ = nullptr;
  int value_ = 0;
};

struct Error {
  ErrorCode code;       // generic unless the failing operation names its failures
  int sys_errno = 0;    // the errno of the failed system call; 0 when there is none
  std::string message;  // the detail text
};

// A failure known only by its text.
inline Error fail(std::string message) { return Error{{}, 0, std::move(message)}; }
// A failure of a kind callers branch on.
inline Error fail(ErrorCode code, std::string message) {
  return Error{code, 0, std::move(message)};
}
// A failed system call: its errno and the text.
inline Error fail_errno(int sys_errno, std::string message) {
  return Error{{}, sys_errno, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error's text.
  const std::string& error() const { return failure().message; }
  // The whole error (to pass on with its code and errno).
  const Error& failure() const { assert(!ok()); return std::get<1>(v_); }
  ErrorCode code() const { return failure().code; }
  // The errno of a failed system call; 0 on success and for other failures.
  int sys_errno() const { return ok() ? 0 : failure().sys_errno; }

 private:
  std::variant<T, Error> v_;
};

// Success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure().message; }
  const Error& failure() const { assert(failed_); return err_; }
  ErrorCode code() const { return failure().code; }
  int sys_errno() const { return ok() ? 0 : failure().sys_errno; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace app_lib::base
