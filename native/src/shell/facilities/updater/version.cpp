/*
 * Turns a SemVer text into a Version, prints it back and ranks two versions for updating.
 * parse_version first cuts the build metadata at the first '+', then the pre-release at the first
 * '-' of what is left, so "1.2.3-rc.1+b-7" gives pre {"rc","1"} and build {"b-7"}. It then splits
 * the core into exactly three dot parts for parse_number and hands the identifier lists to
 * parse_identifiers. Every parser reports through fail, which writes the message only when the
 * caller passed an error pointer. compare_for_update ranks the numbers, then the pre-release and
 * then the build lists through compare_lists and compare_ident.
 */
#include "shell/facilities/updater/version.hpp"

#include <algorithm>

namespace corlune::shell::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Always returns false, so a parser can write `return fail(...)` as its failure result.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

bool parse_number(std::string_view s, const char* what, std::uint64_t* out, std::string* error) {
  if (s.empty()) return fail(error, std::string("empty string, expected a ") + what + " version number");
  if (!all_digits(s)) return fail(error, std::string("invalid character in ") + what + " version number");
  // A lone "0" is accepted; "01" is refused.
  if (s.size() > 1 && s[0] == '0') {
    return fail(error, std::string("invalid leading zero in ") + what + " version number");
  }
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checks that v * 10 + d stays within 64 bits before computing it, so the sum never wraps.
    if (v > (UINT64_MAX - d) / 10) {
      return fail(error, std::string("value of ") + what + " version number exceeds u64::MAX");
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_identifiers(std::string_view s, bool pre, std::vector<std::string>* out,
                       std::string* error) {
  const char* what = pre ? "pre-release" : "build metadata";
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // The last segment runs to the end of the text when no further dot follows.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Rejects "rc..1", a leading or trailing dot, and a '-' or '+' with nothing after it.
    if (id.empty()) return fail(error, std::string("empty identifier segment in ") + what);
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return fail(error, std::string("unexpected character in ") + what + " identifier");
    }
    // Only pre-release numbers reject leading zeros; build metadata keeps "007" as written.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail(error, "invalid leading zero in pre-release identifier");
    }
    out->emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Compares two all-digit texts by value without converting them.
int compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // With zeros gone, the longer text is the larger number: "0010" against "9" compares "10" with
  // "9" and gives 1. Equal lengths compare byte by byte, which matches numeric order for digits.
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  int c = sa.compare(sb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_ident(std::string_view a, std::string_view b, bool leading_zero_tie) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    int c = compare_numeric(a, b);
    if (c != 0 || !leading_zero_tie) return c;
    // Same value: fewer leading zeros (the shorter text) ranks lower.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  // An all-digit identifier ranks below one that contains a letter or '-'.
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                  bool leading_zero_tie) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int c = compare_ident(a[i], b[i], leading_zero_tie);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // When one list is a prefix of the other, the shorter list ranks lower, so "rc" is below "rc.1".
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [&s](char lead, const std::vector<std::string>& ids) {
    // Empty lists add nothing, so no bare '-' or '+' is printed.
    if (ids.empty()) return;
    s += lead;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) s += '.';
      s += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return s;
}

std::optional<Version> parse_version(std::string_view text, std::string* error) {
  if (text.empty()) {
    fail(error, "empty string, expected a semver version");
    return std::nullopt;
  }
  std::string_view core = text, pre, build;
  bool has_pre = false, has_build = false;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  Version v;
  std::string_view parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.', start);
    if (i < 2 && dot == std::string_view::npos) {
      fail(error, std::string("unexpected end of input while parsing ") +
                      (i == 0 ? "minor" : "patch") + " version number");
      return std::nullopt;
    }
    if (i == 2 && dot != std::string_view::npos) {
      fail(error, "unexpected character '.' after patch version number");
      return std::nullopt;
    }
    parts[i] = core.substr(start, i < 2 ? dot - start : core.npos);
    start = dot + 1;
  }
  if (!parse_number(parts[0], "major", &v.major, error) ||
      !parse_number(parts[1], "minor", &v.minor, error) ||
      !parse_number(parts[2], "patch", &v.patch, error)) {
    return std::nullopt;
  }
  if (has_pre && !parse_identifiers(pre, true, &v.pre, error)) return std::nullopt;
  if (has_build && !parse_identifiers(build, false, &v.build, error)) return std::nullopt;
  return v;
}

std::string_view strip_v_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == 'v') ++i;
  return text.substr(i);
}

int compare_for_update(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release without pre-release ranks above the same one with it.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Leading zeros cannot occur here, since parse_identifiers rejects them in pre-release numbers,
  // so no tie rule is needed.
  if (int c = compare_lists(a.pre, b.pre, false); c != 0) return c;
  // Build metadata breaks the ties that precedence leaves, so "1.0.0" ranks below "1.0.0+x" and
  // "1.0.0+1" ranks below "1.0.0+2".
  return compare_lists(a.build, b.build, true);
}

}  // namespace corlune::shell::updater
