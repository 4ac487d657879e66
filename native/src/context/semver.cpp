/*
 * Parses, prints and orders semantic versions. parse_semantic_version cuts build metadata and
 * pre-release off the text, checks the three numbers with parse_number and the identifier lists
 * with parse_identifiers, and reports the first problem through the optional error string. compare
 * ranks two parsed versions without looking at build metadata.
 */
#include "context/semver.hpp"

#include <limits>

namespace corlune::context {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // An empty string does not count as all digits, so an empty part fails as a non-number.
  return !s.empty();
}

bool fail(std::string* error, const char* what) {
  if (error) *error = what;
  return false;
}

bool parse_number(std::string_view s, std::uint64_t& out, std::string* error) {
  if (!all_digits(s)) return fail(error, "version part is not a number");
  if (s.size() > 1 && s[0] == '0') return fail(error, "version number has a leading zero");
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The check comes before multiplying so that v * 10 + d never wraps past the uint64 maximum; a
    // 21-digit number such as 100000000000000000000 fails here.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return fail(error, "version number too large");
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Splits a dot-separated identifier list; every identifier is non-empty and
// made of [0-9A-Za-z-]. Numeric pre-release identifiers have no leading zero.
bool parse_identifiers(std::string_view s, bool pre_release, std::vector<std::string>& out,
                       std::string* error) {
  if (s.empty()) return fail(error, pre_release ? "empty pre-release" : "empty build metadata");
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return fail(error, "empty identifier");
    for (char c : id) {
      if (!is_ident_char(c)) return fail(error, "invalid character in identifier");
    }
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
      return fail(error, "numeric pre-release identifier has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text, std::string* error) {
  SemanticVersion v;
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // '+' is cut first, so a '-' inside build metadata, as in 1.0.0+build-7, never starts a
  // pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // The first '-' starts the pre-release and later hyphens belong to it, so 1.0.0-alpha-1 has the
  // single identifier alpha-1.
  if (std::size_t minus = core.find('-'); minus != std::string_view::npos) {
    pre = core.substr(minus + 1);
    core = core.substr(0, minus);
    has_pre = true;
  }
  std::size_t d1 = core.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      core.find('.', d2 + 1) != std::string_view::npos) {
    fail(error, "expected major.minor.patch");
    return std::nullopt;
  }
  if (!parse_number(core.substr(0, d1), v.major, error) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor, error) ||
      !parse_number(core.substr(d2 + 1), v.patch, error))
    return std::nullopt;
  // A trailing '-' or '+' with nothing after it fails in parse_identifiers as empty.
  if (has_pre && !parse_identifiers(pre, true, v.pre_release, error)) return std::nullopt;
  if (has_build && !parse_identifiers(build, false, v.build, error)) return std::nullopt;
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier is preceded by '-' or '+' and later ones by '.', rebuilding for example
  // 1.0.0-rc.1+b5.
  for (std::size_t i = 0; i < pre_release.size(); ++i) s += (i ? "." : "-") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
  return s;
}

int compare(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  // Identifiers are compared pairwise up to the shorter list. If all of them match, the longer
  // list ranks higher, so 1.0.0-rc ranks below 1.0.0-rc.1.
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      // Alphanumeric identifiers compare bytewise, so uppercase sorts before lowercase: Beta ranks
      // below alpha.
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace corlune::context
