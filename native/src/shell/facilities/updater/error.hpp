#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corlune::shell::updater {

// The self-updater's error; its display text is what the update commands
// hand to the page unchanged.
class UpdaterError {
 public:
  explicit UpdaterError(std::string text) : text_(std::move(text)) {}
  const std::string& display_text() const { return text_; }

 private:
  std::string text_;
};

struct Done {};

// Either a value or an UpdaterError.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(UpdaterError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const UpdaterError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, UpdaterError> v_;
};

using Status = Result<Done>;

// Input quoted in an error text (a token, a value, an address, a
// signature): at most 2,048 characters of it, then "…" when there was more.
// Inputs of normal size (a signature's Base64 text, a signed download
// address) are quoted whole; texts that carry what a hostile server sent stay
// short enough for a page to pass on.
inline constexpr std::size_t kEchoLimit = 2048;
std::string echo_input(std::string_view text);

// "<strerror> (os error N)": the form pages match on ("os error 30").
std::string os_error_text(int err);

// EACCES and EPERM while placing the new version: the user may not write
// beside or into the install folder.
inline constexpr const char* kMoveIntoPlaceFailed = "Failed to move the new app into place";

}  // namespace corlune::shell::updater
