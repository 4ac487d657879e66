#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vessa_desktop_app_lib {

// Hosts that pass http(s) navigations only when equal to the whole host.
std::span<const std::string_view> allowed_hosts();
// Suffixes (leading dot included) that pass http(s) navigations.
std::span<const std::string_view> allowed_host_suffixes();

// The policy itself. `scheme` and `host` are as the URL parser gives them:
// lower case, IPv6 in brackets, never a port.
bool is_navigation_allowed(std::string_view scheme, const std::optional<std::string>& host);

// The main window's navigation hook: the policy plus one stderr line per
// refusal.
bool guard_navigation(std::string_view scheme, const std::optional<std::string>& host);

}  // namespace vessa_desktop_app_lib
