#pragma once

#include <span>
#include <string_view>

#include "shell/api/window.hpp"

namespace vessa_desktop_app_lib {

// Hosts that pass http(s) navigations only when equal to the whole host.
std::span<const std::string_view> allowed_hosts();
// Suffixes (leading dot included) that pass http(s) navigations.
std::span<const std::string_view> allowed_host_suffixes();

// The policy itself: file: never, http(s) by the lists above, every other
// scheme always. Scheme and host are taken as the URL parser gives them:
// lower case, IPv6 in brackets, never a port.
bool is_navigation_allowed(const corlune::shell::ParsedUrl& url);

// The main window's navigation hook: the policy plus one stderr line per
// refusal.
bool guard_navigation(const corlune::shell::ParsedUrl& url);

}  // namespace vessa_desktop_app_lib
