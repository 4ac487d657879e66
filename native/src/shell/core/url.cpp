#include <algorithm>
#include <cctype>

#include "shell/api/window.hpp"

namespace corlune::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The engine hands over WHATWG-canonical addresses, so splitting is enough:
// "scheme:" then, with "//", an authority up to '/', '?' or '#'.
ParsedUrl parse_navigation_url(std::string_view url) {
  ParsedUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (!host.empty()) out.host = lower(host);
  return out;
}

}  // namespace corlune::shell
