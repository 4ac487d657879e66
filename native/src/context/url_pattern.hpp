#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/url.hpp"

namespace corlune::context {

// A page-address pattern in URL Pattern constructor-string syntax. Only a
// small subset is accepted: "http[s]://host[:port][/|/*][?*][#*]" with a
// plain DNS host; anything else fails to parse. Every accepted pattern
// matches exactly as the URL Pattern standard says (username and password
// are wildcards; a left-out or empty search/hash and a path of "", "/" or
// none become "*").
struct RemoteOriginPattern {
  std::string source_text;
  struct Compiled {
    std::string protocol;  // "http" or "https"
    std::string hostname;  // lower-cased
    std::string port;      // "" for the scheme's default port
    bool any_path = true;  // false: the path must begin with "/"
    bool operator==(const Compiled&) const = default;
  } compiled;

  bool matches(const ParsedUrl& url) const;
  bool operator==(const RemoteOriginPattern&) const = default;
};

std::optional<RemoteOriginPattern> parse_remote_origin_pattern(std::string_view text,
                                                               std::string* error = nullptr);

}  // namespace corlune::context
