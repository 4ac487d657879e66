#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corlune::shell::updater {

// A Semantic Versioning 2.0.0 version as the self-updater reads it.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
  std::string to_string() const;
};

// Parses a whole SemVer text; on failure gives nothing and sets `error` to
// the version parser's text.
std::optional<Version> parse_version(std::string_view text, std::string* error = nullptr);

// Drops every leading 'v'.
std::string_view strip_v_prefix(std::string_view text);

// Update order: SemVer precedence, then build metadata compared identifier by
// identifier (numbers by value, fewer leading zeros lower on a tie; numbers
// below words; words by bytes; shorter list first; none below any).
// Negative, zero or positive.
int compare_for_update(const Version& a, const Version& b);

}  // namespace corlune::shell::updater
