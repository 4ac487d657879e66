/*
 * Parses and matches wildcard patterns over labels. parse_label_pattern checks once that every
 * escape has a following byte and every set is closed, so matches can read escapes and sets
 * without checking again. Both use match_set to read a bracket set, and matching is greedy with
 * backtracking to the most recent '*'.
 */
#include "context/label_pattern.hpp"

namespace corlune::context {
namespace {

// Reads the set that opens at p[i] == '['. Gives the index after its ']' and
// whether `c` is in it; `ok` is false when the set is not closed.
std::size_t match_set(std::string_view p, std::size_t i, char c, bool& in, bool& ok) {
  ++i;
  bool negate = false;
  if (i < p.size() && p[i] == '!') {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // A ']' directly after "[" or "[!" is a member, not the end, so "[]a]" holds ']' and 'a'.
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) break;
      lo = p[i];
    }
    ++i;
    char hi = lo;
    // A '-' followed by ']' is literal, so "[a-]" holds 'a' and '-'. For "[!a-c]" and the byte
    // 'd', the range a to c misses and the negation makes in true.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      i += 2;
      if (hi == '\\') {
        if (i >= p.size()) break;
        hi = p[i++];
      }
    }
    // Bytes compare as unsigned, so ranges order bytes above 0x7F as 128 to 255.
    auto uc = static_cast<unsigned char>(c);
    if (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi)) found = true;
  }
  ok = i < p.size() && p[i] == ']';
  in = found != negate;
  return i + 1;
}

}  // namespace

std::optional<LabelPattern> parse_label_pattern(std::string_view text, std::string* error) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      if (i + 1 >= text.size()) {
        if (error) *error = "label pattern \"" + std::string(text) + "\" ends in an escape";
        return std::nullopt;
      }
      i += 2;
    } else if (text[i] == '[') {
      bool in = false;
      bool ok = false;
      // The '\0' only drives the walk through the set; the membership result is ignored here.
      i = match_set(text, i, '\0', in, ok);
      if (!ok) {
        if (error) *error = "label pattern \"" + std::string(text) + "\" has an unclosed '['";
        return std::nullopt;
      }
    } else {
      ++i;
    }
  }
  LabelPattern p;
  p.source_ = std::string(text);
  return p;
}

bool LabelPattern::matches(std::string_view s) const {
  std::string_view p = source_;
  std::size_t pi = 0;
  std::size_t si = 0;
  std::size_t star_p = std::string_view::npos;
  std::size_t star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (c == '[') {
        bool in = false;
        bool ok = false;
        std::size_t next = match_set(p, pi, s[si], in, ok);
        if (in) {
          pi = next;
          ++si;
          continue;
        }
      } else {
        std::size_t step = 1;
        if (c == '\\') {
          // parse_label_pattern rejects a trailing '\', so pi + 1 is in range.
          c = p[pi + 1];
          step = 2;
        }
        if (c == s[si]) {
          pi += step;
          ++si;
          continue;
        }
      }
    }
    // On any mismatch, including a set that lacks the byte, matching restarts right after the last
    // '*', which then takes one more byte. "a*c" against "abbc" retries from each 'b' until the
    // 'c' lines up. Without an earlier '*' the label fails.
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars match an empty rest, so an empty label matches only an empty pattern or one
  // made of stars alone.
  return pi == p.size();
}

}  // namespace corlune::context
