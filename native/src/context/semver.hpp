#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corlune::context {

// A Semantic Versioning 2.0.0 version.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // build metadata identifiers, empty when none

  bool operator==(const SemanticVersion&) const = default;
  std::string to_string() const;
};

// Parses a full SemVer 2.0.0 text. On failure gives nothing and, when `error`
// is given, a short description of what is wrong.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text,
                                                      std::string* error = nullptr);

// Precedence as SemVer 2.0.0 orders it (build metadata is ignored):
// negative when a < b, zero when equal precedence, positive when a > b.
int compare(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace corlune::context
