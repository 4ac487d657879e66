#pragma once

#include <webkit/webkit.h>

#include <string>

namespace corlune::shell {

// Keeps a webview usable when its page fails: when its web process ends, for
// any reason, the view loads `start_url` again, within a bound (see
// ReloadLimit); each end writes one "[shell] " line.
void reload_when_web_process_ends(WebKitWebView* view, std::string start_url);

}  // namespace corlune::shell
