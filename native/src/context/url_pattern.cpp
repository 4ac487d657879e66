/*
 * Compiles a page-address pattern string into exact fields and tests parsed addresses against
 * them. Parsing walks the text left to right: scheme, authority, path, search, hash. Each step
 * rejects anything outside the accepted subset. Matching compares the compiled fields with a
 * ParsedUrl. Both sides drop the scheme's default port, so for example ":443" on https compares as
 * no port.
 */
#include "context/url_pattern.hpp"

#include <charconv>

namespace corlune::context {
namespace {

// Stores a message only when `error` is non-null. Always returns false; callers still return
// nullopt themselves.
bool fail(std::string* error, std::string_view text, const char* why) {
  if (error) *error = "unsupported origin pattern \"" + std::string(text) + "\": " + why;
  return false;
}

// ASCII-only lower-casing, independent of locale; every other byte passes through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Upper-case letters are accepted here and lowered when copied into the hostname.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<RemoteOriginPattern> parse_remote_origin_pattern(std::string_view text,
                                                               std::string* error) {
  RemoteOriginPattern p;
  p.source_text = std::string(text);
  std::string_view s = text;

  std::size_t sep = s.find("://");
  if (sep == std::string_view::npos) {
    fail(error, text, "expected scheme://host");
    return std::nullopt;
  }
  for (char c : s.substr(0, sep)) p.compiled.protocol += lower(c);
  if (p.compiled.protocol != "http" && p.compiled.protocol != "https") {
    fail(error, text, "only http and https patterns are supported");
    return std::nullopt;
  }
  s.remove_prefix(sep + 3);

  // The authority runs up to the first '/', '?' or '#'. The remainder keeps that delimiter for the
  // path and suffix checks below.
  std::size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view() : s.substr(end);

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // Splits at the first ':'. Any '@', '[' or extra ':' left in the host then fails the label
  // check.
  if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  // Plain DNS labels only: no userinfo, wildcards, groups or IP literals.
  if (host.empty()) {
    fail(error, text, "empty host");
    return std::nullopt;
  }
  // Counts the characters of the current label. A dot with a zero count means a leading dot or
  // "..".
  std::size_t label_len = 0;
  for (char c : host) {
    if (c == '.') {
      if (label_len == 0) {
        fail(error, text, "empty host label");
        return std::nullopt;
      }
      label_len = 0;
    } else if (is_label_char(c)) {
      ++label_len;
    } else {
      fail(error, text, "host must be plain DNS labels");
      return std::nullopt;
    }
    p.compiled.hostname += lower(c);
  }
  // Catches a trailing dot, as in "a.example.", which leaves the last label empty.
  if (label_len == 0) {
    fail(error, text, "empty host label");
    return std::nullopt;
  }
  // A host ending in a number is an IPv4 address to the URL parser; only the
  // canonical dotted form would compare exactly, so none is accepted.
  std::size_t last_dot = p.compiled.hostname.rfind('.');
  std::string_view last_label = std::string_view(p.compiled.hostname)
                                    .substr(last_dot == std::string::npos ? 0 : last_dot + 1);
  bool numeric = true;
  for (char c : last_label) numeric = numeric && c >= '0' && c <= '9';
  // The last label is never empty here. The hostname is already lower-cased, so "0X" is caught as
  // "0x".
  if (numeric || (last_label.size() > 1 && last_label[0] == '0' && last_label[1] == 'x')) {
    fail(error, text, "IP address hosts are not supported");
    return std::nullopt;
  }

  if (has_port) {
    if (port.empty()) {
      fail(error, text, "empty port");
      return std::nullopt;
    }
    // The range is checked after each digit, so the 32-bit value cannot overflow. "65536" fails on
    // its last digit.
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') {
        fail(error, text, "port must be decimal digits");
        return std::nullopt;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        fail(error, text, "port out of range");
        return std::nullopt;
      }
    }
    // to_string also drops leading zeros: on http, "080" gives 80, the default, so the port stays
    // empty.
    if (default_port(p.compiled.protocol) != static_cast<std::uint16_t>(value))
      p.compiled.port = std::to_string(value);
  }

  std::string_view path = s.substr(0, s.find_first_of("?#"));
  s.remove_prefix(path.size());
  if (path.empty() || path == "/") {
    p.compiled.any_path = true;  // the path defaults to "*"
  } else if (path == "/*") {
    p.compiled.any_path = false;  // any path that begins with "/"
  } else {
    fail(error, text, "path must be \"/\" or \"/*\"");
    return std::nullopt;
  }
  if (!s.empty() && s.front() == '?') {
    // Takes the text between '?' and '#', or to the end when there is no '#'.
    std::string_view search = s.substr(1, s.find('#') == std::string_view::npos ? s.npos : s.find('#') - 1);
    if (!search.empty() && search != "*") {
      fail(error, text, "search must be empty or \"*\"");
      return std::nullopt;
    }
    s.remove_prefix(1 + search.size());
  }
  if (!s.empty() && s.front() == '#') {
    std::string_view hash = s.substr(1);
    if (!hash.empty() && hash != "*") {
      fail(error, text, "hash must be empty or \"*\"");
      return std::nullopt;
    }
    s = {};
  }
  if (!s.empty()) {
    fail(error, text, "unexpected text");
    return std::nullopt;
  }
  return p;
}

bool RemoteOriginPattern::matches(const ParsedUrl& url) const {
  if (url.scheme != compiled.protocol) return false;
  // Pattern hosts are plain DNS names; IPv6, IPv4 and opaque hosts never match.
  if (url.host_kind != HostKind::Domain || url.host != compiled.hostname) return false;
  // The URL side leaves out the default port, just as the compiled port is empty for it.
  if (url.port) {
    if (compiled.port.empty()) return false;
    // A uint16 prints as at most five digits, so eight bytes suffice.
    char buf[8];
    auto end = std::to_chars(buf, buf + sizeof buf, *url.port).ptr;
    if (std::string_view(buf, static_cast<std::size_t>(end - buf)) != compiled.port) return false;
  } else if (!compiled.port.empty()) {
    return false;
  }
  if (!compiled.any_path && (url.path.empty() || url.path.front() != '/')) return false;
  return true;
}

}  // namespace corlune::context
