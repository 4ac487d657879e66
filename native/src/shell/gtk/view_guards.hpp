#pragma once

#include <webkit/webkit.h>

#include <string>

namespace corlune::shell {

// A failed load of the top document keeps the document the view shows,
// never the engine's error page (when the engine has already put an empty
// document in its place, the view goes back to it), and writes one
// "[shell] " line naming the target by scheme and host only.
void keep_document_on_failed_loads(WebKitWebView* view);

// Keeps a webview usable when its page fails: when its web process ends, for
// any reason, the view loads `start_url` again, within a bound (see
// ReloadLimit); each end writes one "[shell] " line.
void reload_when_web_process_ends(WebKitWebView* view, std::string start_url);

// Takes the two guards above off a view whose window is gone, so that
// nothing is loaded into it any more.
void remove_view_guards(WebKitWebView* view);

// The shell has no place for downloads: every download the session starts
// is cancelled before it has a file, with one "[shell] " line naming its
// address by scheme and host only.
void refuse_downloads(WebKitNetworkSession* session);

}  // namespace corlune::shell
