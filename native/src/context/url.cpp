/*
 * Parses absolute URL text into a ParsedUrl and serializes it back. parse_url drops control
 * characters, reads the scheme, cuts the fragment and then the query off the end, splits any
 * authority into userinfo, host and port, and builds the path, escaping each piece with its own
 * encode set. parse_host tells bracketed IPv6, opaque hosts of non-special schemes, numeric IPv4
 * hosts and domains apart, and rewrites IPv4 into dotted decimal. Input the code cannot handle
 * yields nullopt rather than a partial result, and origin and href rebuild text from the stored,
 * already escaped fields.
 */
#include "context/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace corlune::context {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// These are the special schemes: parse_url treats backslash as '/' in them and always gives them a
// leading-slash, dot-resolved path.
constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special(std::string_view scheme) {
  for (auto s : kSpecial) {
    if (s == scheme) return true;
  }
  return false;
}

// Characters that may not appear in a host of any kind.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

void percent_encode_byte(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path };

bool in_set(unsigned char c, EncodeSet set) {
  // Every set includes C0 controls, DEL and all bytes above 0x7F, so each UTF-8 byte is escaped:
  // "é" becomes "%C3%A9". The C0 set adds nothing more.
  if (c <= 0x1F || c >= 0x7F) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
  }
  return false;
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      percent_encode_byte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" is read as hex and "010" as octal 8, while a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // A digit too large for the radix fails the part, so "09" is rejected as an octal part.
    if (d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far too large either way
  }
  return v;
}

// Decides whether a special host must be an IPv4 address: its last label, ignoring one trailing
// dot, is all decimal digits or 0x-prefixed hex. "example.123" qualifies and then fails in
// parse_ipv4, while "example.com" does not qualify.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the other parts left, so a single part may reach 2^32 - 1 but
  // the fourth of four parts only 255.
  std::uint64_t limit = 1ull << (8 * (5 - count));
  if (parts[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = parts[count - 1];
  // Earlier parts take the high bytes in order. For example, "192.168.1" gives 1 + (192 << 24) +
  // (168 << 16), written as 192.168.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// Only the character set and the presence of a colon are checked; the address is stored lowercased
// but otherwise as given.
bool valid_ipv6_body(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return s.find(':') != std::string_view::npos;
}

struct HostResult {
  HostKind kind;
  std::string host;
};

std::optional<HostResult> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 3 || input.back() != ']') return std::nullopt;
    if (!valid_ipv6_body(input.substr(1, input.size() - 2))) return std::nullopt;
    return HostResult{HostKind::Ipv6, lowered(input)};
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return HostResult{HostKind::Opaque, encode(input, EncodeSet::C0)};
  }
  if (input.empty()) return std::nullopt;
  for (char c : input) {
    auto u = static_cast<unsigned char>(c);
    // Percent-encoded and non-ASCII hosts would need decoding and IDNA
    // mapping; they are refused rather than guessed at.
    if (u >= 0x80 || forbidden_domain_char(u)) return std::nullopt;
  }
  std::string host = lowered(input);
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return std::nullopt;
    return HostResult{HostKind::Ipv4, *v4};
  }
  return HostResult{HostKind::Domain, host};
}

// Resolves "." and ".." segments of a path that begins with "/".
std::string normalize_path(std::string_view path) {
  std::vector<std::string> segments;
  // Starting at 1 skips the leading '/'. Every segment is visited, including the empty one after a
  // trailing '/'.
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // The lowered copy is used only to recognize dot segments such as "%2E%2e". The stored segment
    // keeps its case and is escaped with the path set.
    std::string lseg = lowered(seg);
    bool last = slash == std::string_view::npos;
    if (lseg == ".." || lseg == ".%2e" || lseg == "%2e." || lseg == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, so "/a/b/.." gives "/a/" and "/a/." also
      // gives "/a/". At the root, ".." has nothing to pop.
      if (last) segments.emplace_back();
    } else if (lseg == "." || lseg == "%2e") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, EncodeSet::Path));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view s = input;

  ParsedUrl url;
  // Only absolute URLs are accepted: the scheme must start with a letter and be followed by ':',
  // so relative text such as "/a" fails.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && s[colon] != ':') {
    char c = s[colon];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == s.size()) return std::nullopt;
  url.scheme = lowered(s.substr(0, colon));
  url.special = is_special(url.scheme);
  std::string_view rest = s.substr(colon + 1);

  // Fragment and query come off the end first.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is cut first, so a '?' after '#' stays in the fragment: "x:y#a?b" has fragment
    // "a?b" and no query.
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
  bool has_authority = false;
  if (url.special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::size_t c = userinfo.find(':');
      url.username = encode(userinfo.substr(0, c), EncodeSet::C0);
      if (c != std::string_view::npos) url.password = encode(userinfo.substr(c + 1), EncodeSet::C0);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // Colons inside the brackets belong to the IPv6 address, and after ']' only ':' and a port may
    // follow.
    if (!host.empty() && host.front() == '[') {
      std::size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
        has_port = true;
      }
    } else if (std::size_t c = host.find(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
      has_port = true;
    }
    if (url.scheme == "file") {
      if (has_port) return std::nullopt;
      if (!host.empty()) {
        auto h = parse_host(host, true);
        if (!h) return std::nullopt;
        if (h->host != "localhost") {
          url.host_kind = h->kind;
          url.host = h->host;
        }
      }
    } else {
      if (host.empty() && (url.special || has_port || !url.username.empty() || !url.password.empty()))
        return std::nullopt;
      auto h = parse_host(host, url.special);
      if (!h) return std::nullopt;
      url.host_kind = h->kind;
      url.host = h->host;
    }
    if (has_port && !port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(value))
        url.port = static_cast<std::uint16_t>(value);
    }
  }

  if (url.special) {
    std::string path(rest);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    url.path = normalize_path(path);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = normalize_path(rest);
  } else if (has_authority) {
    url.path = std::string(rest);  // empty
  } else {
    // An opaque path: about:blank, data:..., mailto:..., blob:...
    url.path = encode(rest, EncodeSet::C0);
  }
  return url;
}

std::string ParsedUrl::origin() const {
  if (host_kind == HostKind::None || scheme == "data") return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::None || scheme == "file") {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace corlune::context
