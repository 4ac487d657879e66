/*
 * Gives the shell a value-or-error return type. ShellError carries a text for people and a text
 * for logs, Result<T> holds either a T or a ShellError in a variant, and Result<void> keeps only
 * an optional error, where empty means success.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corlune::shell {

// The shell's error value: a text for people and a description for logs.
struct ShellError {
  std::string display;
  std::string debug;

  // With only one text, the log description is a copy of the display text, so both fields are
  // filled.
  static ShellError make(std::string display) {
    ShellError e{std::move(display), {}};
    e.debug = e.display;
    return e;
  }
  static ShellError make(std::string display, std::string debug) {
    return ShellError{std::move(display), std::move(debug)};
  }
};

// A value or a ShellError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ShellError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get throws std::bad_variant_access when the result holds an error, so check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ShellError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ShellError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ShellError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Valid only when ok() is false, because dereferencing an empty optional is undefined.
  const ShellError& error() const { return *error_; }

 private:
  std::optional<ShellError> error_;
};

inline Result<void> success() { return {}; }

}  // namespace corlune::shell
