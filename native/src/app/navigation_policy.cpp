// Navigation policy of the main window: http(s) only to the hosts we trust,
// never a local file, every other scheme passes untouched.
#include "app/navigation_policy.hpp"

#include <unistd.h>

#include <array>
#include <string>

#include "corlune/build_settings.hpp"

namespace vessa_desktop_app_lib {
namespace {

namespace cfg = corlune::settings;

// Concatenation at compile time, so the lists stay constant data.
template <std::size_t N>
struct FixedText {
  std::array<char, N> data{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {data.data(), size}; }
};

template <std::size_t N>
constexpr FixedText<N> dotted(std::string_view domain) {
  FixedText<N> out;
  out.data[out.size++] = '.';
  for (char c : domain) out.data[out.size++] = c;
  return out;
}

constexpr auto kAuthSuffix = dotted<cfg::kAuthProviderDomain.size() + 1>(cfg::kAuthProviderDomain);
constexpr auto kPaymentSuffix =
    dotted<cfg::kPaymentProviderDomain.size() + 1>(cfg::kPaymentProviderDomain);

constexpr std::array<std::string_view, 5> kAllAllowedHosts = {
    "localhost", "127.0.0.1", cfg::kWrapperHttpHost, cfg::kProductionHost, cfg::kLegacyHost};

}  // namespace

// The loopback development servers drop out of release builds made without
// the development origins.
std::span<const std::string_view> allowed_hosts() {
  if constexpr (cfg::kDevOrigins) {
    return {kAllAllowedHosts.data(), kAllAllowedHosts.size()};
  } else {
    return {kAllAllowedHosts.data() + 2, kAllAllowedHosts.size() - 2};
  }
}

std::span<const std::string_view> allowed_host_suffixes() {
  static constexpr std::array<std::string_view, 2> suffixes = {kAuthSuffix.view(),
                                                               kPaymentSuffix.view()};
  return suffixes;
}

bool is_navigation_allowed(const corlune::shell::ParsedUrl& url) {
  // The parser has already lower-cased the scheme; compare byte for byte.
  // The window never shows local files: the engine would end the web
  // process of a page that reaches for one.
  if (url.scheme == "file") return false;
  if (url.scheme != "http" && url.scheme != "https") return true;
  if (!url.host) return false;
  const std::string& host = *url.host;
  for (std::string_view allowed : allowed_hosts()) {
    if (host == allowed) return true;
  }
  for (std::string_view suffix : allowed_host_suffixes()) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

bool guard_navigation(const corlune::shell::ParsedUrl& url) {
  if (is_navigation_allowed(url)) return true;
  std::string line = "[nav-policy] Blocked: ";
  line += url.scheme;
  line += "://";
  line += url.host ? *url.host : std::string("<unknown>");
  line += '\n';
  // One write, so the line is never interleaved with another thread's output.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  return false;
}

}  // namespace vessa_desktop_app_lib
