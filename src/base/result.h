// Result<T>: a value or an Error. Result<void> is success or an Error.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace quorvanta::base {

// The variant's index tells the two states apart: 0 for the value, 1 for the Error. Reading the
// side that is not held ends the process through std::abort instead of throwing, so callers test
// ok() first.
template <typename T>
class [[nodiscard]] Result {
  // With T as Error, the two plain constructors below would have the same signature.
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");

 public:
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Lets a function return something T can be built from, such as a string literal for
  // Result<std::string>. The exclusions leave T, Error and Result itself to the other
  // constructors; without the last one, copying a non-const Result could land here.
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  // NOLINTNEXTLINE(google-explicit-constructor, bugprone-forwarding-reference-overload)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & { return Get(); }
  [[nodiscard]] const T& value() const& { return Get(); }
  // An expiring Result hands its value out for moving; QV_ASSIGN_OR_RETURN relies on this for
  // types that cannot be copied.
  [[nodiscard]] T&& value() && { return std::move(Get()); }
  [[nodiscard]] T value_or(T other) const& { return ok() ? Get() : std::move(other); }

  T& operator*() & { return Get(); }
  const T& operator*() const& { return Get(); }
  T&& operator*() && { return std::move(Get()); }
  T* operator->() { return &Get(); }
  const T* operator->() const { return &Get(); }

  // The error; only valid when !ok().
  [[nodiscard]] const Error& error() const {
    if (ok()) {
      std::abort();
    }
    return std::get<1>(v_);
  }

 private:
  T& Get() {
    if (!ok()) {
      std::abort();
    }
    return std::get<0>(v_);
  }
  const T& Get() const {
    if (!ok()) {
      std::abort();
    }
    return std::get<0>(v_);
  }

  std::variant<T, Error> v_;
};

// There is no value to hold, so an empty optional means success and a default-constructed object
// is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const {
    if (ok()) {
      std::abort();
    }
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// The success value of Result<void>.
inline Status Ok() { return {}; }

}  // namespace quorvanta::base

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// NOLINTBEGIN(bugprone-macro-parentheses)
// Returns the error of a Result<...> expression from the enclosing function.
#define QV_RETURN_IF_ERROR(expr)                         \
  do {                                                   \
    auto&& qv_status_ = (expr);                          \
    if (!qv_status_.ok()) return qv_status_.error();     \
  } while (false)

// QV_ASSIGN_OR_RETURN(auto x, Compute()); declares or assigns the value, or returns the error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, expr)
// Expands to several statements in the caller's scope, so that a variable declared by lhs stays
// visible afterwards. It therefore cannot be the unbraced body of an if, and two uses on one
// source line would clash over tmp.
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
