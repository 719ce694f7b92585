// Errors as values: a message, an optional wrapped cause, joined errors, and a kind that
// callers test for (fixed error values and typed errors that carry data).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta::base {

// Identity of a fixed error value or of a typed error. Compared by address, so every kind is
// one inline constant:
//   inline constexpr ErrorKind kRestartRequested{"restart requested"};
//   struct ContextOverflowError { static constexpr ErrorKind kKind{"ContextOverflowError"}; ... };
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  // A plain error with this message.
  explicit Error(std::string message);

  // An error whose message is formatted with fmt ("{}" placeholders).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // Wraps a cause: the message is formatted by the caller, who writes the cause's message
  // where it belongs ("read configuration {}: {}", Quote(path), cause). The cause stays
  // reachable for Is and As.
  template <typename... Args>
  static Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...), cause);
  }

  // "operation: <message>", wrapping this error.
  [[nodiscard]] Error Context(std::string_view operation) const;

  // A fixed error value of this kind with this message.
  static Error OfKind(const ErrorKind& kind, std::string message);

  // A typed error: the value is kept and found again with As<T>(). T must declare
  // `static constexpr ErrorKind kKind`.
  template <typename T>
  static Error Typed(T value, std::string message) {
    Error e(std::move(message));
    e.node_->kind = &T::kKind;
    e.node_->payload = std::make_shared<const T>(std::move(value));
    return e;
  }

  // A typed error that also wraps a cause, which stays reachable for Is and As.
  template <typename T>
  static Error Typed(T value, std::string message, const Error& cause) {
    Error e(std::move(message), cause);
    e.node_->kind = &T::kKind;
    e.node_->payload = std::make_shared<const T>(std::move(value));
    return e;
  }

  // Several errors as one; the messages stand on separate lines. Is and As search all of them.
  static Error Join(const std::vector<Error>& errors);

  [[nodiscard]] const std::string& Message() const { return node_->message; }
  [[nodiscard]] const ErrorKind* Kind() const { return node_->kind; }
  // The directly wrapped cause, or nullptr.
  [[nodiscard]] const Error* Cause() const { return node_->cause.get(); }

  // Whether this error or anything it wraps or joins has the kind.
  [[nodiscard]] bool Is(const ErrorKind& kind) const;

  // The first typed value of type T in this error or anything it wraps or joins.
  template <typename T>
  [[nodiscard]] const T* As() const {
    const void* p = Find(&T::kKind);
    return static_cast<const T*>(p);
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const void> payload;
  };

  Error(std::string message, const Error& cause);
  [[nodiscard]] const void* Find(const ErrorKind* kind) const;
  [[nodiscard]] const Node* FindNode(const ErrorKind* kind) const;

  std::shared_ptr<Node> node_;
};

}  // namespace quorvanta::base

template <>
struct fmt::formatter<quorvanta::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quorvanta::base::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
