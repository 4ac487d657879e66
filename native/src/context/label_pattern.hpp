#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlune::context {

// A wildcard pattern over window and webview labels: '*' any run, '?' any one
// byte, "[...]" a set (leading '!' negates, "a-z" ranges), '\' escapes the
// next byte. It must match the whole label; letter case counts.
class LabelPattern {
 public:
  bool matches(std::string_view label) const;
  const std::string& source_text() const { return source_; }
  bool operator==(const LabelPattern& other) const { return source_ == other.source_; }

 private:
  friend std::optional<LabelPattern> parse_label_pattern(std::string_view, std::string*);
  std::string source_;
};

std::optional<LabelPattern> parse_label_pattern(std::string_view text, std::string* error = nullptr);

}  // namespace corlune::context
