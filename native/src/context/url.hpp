#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corlune::context {

enum class HostKind {
  None,    // no host (about:, data:, mailto:, ...)
  Domain,  // lower-cased ASCII domain (special schemes)
  Ipv4,    // dotted decimal, canonical
  Ipv6,    // kept in brackets, lower-cased
  Opaque,  // host of a non-special scheme, as written (may be empty)
};

// A web address split the way the WHATWG URL standard splits it, for the
// subset of inputs this program meets. Anything outside that subset does not
// parse (callers then refuse or deny).
struct ParsedUrl {
  std::string scheme;  // lower-cased, without the ':'
  bool special = false;  // http, https, ws, wss, ftp, file
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;                 // empty when host_kind is None
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                 // special schemes: at least "/"; others as written
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool has_host() const { return host_kind != HostKind::None; }
  // "scheme://host[:port]", or "null" for an address without a host.
  std::string origin() const;
  // The whole address in serialised form.
  std::string href() const;

  bool operator==(const ParsedUrl&) const = default;
};

std::optional<ParsedUrl> parse_url(std::string_view text);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace corlune::context
