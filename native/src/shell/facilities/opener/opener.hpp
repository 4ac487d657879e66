#pragma once
// The system opener: hands a web address to the desktop's default handler.
// Pages of remote origins may call it, so only web, mail and phone addresses
// go through; the default handler would otherwise open local files and any
// registered handler scheme.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corlune::shell::facilities {

// The error text for an address the opener refuses, or nothing when it may be
// opened: an absolute URI with the scheme http, https, mailto or tel (any
// case); http and https need a host.
std::optional<std::string> refuse_open_target(std::string_view url);

// Opens an address; calls `done` once, with an error text on failure.
using UriLauncher =
    std::function<void(const std::string& uri, std::function<void(std::optional<std::string>)> done)>;

// The desktop's default handler through GIO. Asynchronous: `done` runs from
// the calling thread's default main context, so call it on the main thread.
UriLauncher default_uri_launcher();

}  // namespace corlune::shell::facilities
