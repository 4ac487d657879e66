#include <algorithm>
#include <cctype>

#include "context/url.hpp"
#include "shell/api/window.hpp"

namespace corlune::shell {

namespace {

// The scheme of an address the URL parser refused, if one can be read.
std::string readable_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
  for (char& c : scheme) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(u));
  }
  return scheme;
}

}  // namespace

// The same parser that judges callers for the access gate. An address it
// refuses keeps its scheme and has no host, so an odd http(s) address is
// refused by the navigation policy rather than let through.
ParsedUrl parse_navigation_url(std::string_view url) {
  ParsedUrl out;
  if (auto parsed = context::parse_url(url)) {
    out.scheme = parsed->scheme;
    if (parsed->has_host() && !parsed->host.empty()) out.host = parsed->host;
    return out;
  }
  out.scheme = readable_scheme(url);
  return out;
}

}  // namespace corlune::shell
