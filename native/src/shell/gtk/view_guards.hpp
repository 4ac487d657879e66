// What keeps a window's web view on a real page when its page goes wrong,
// and keeps pages from writing files through it.
#pragma once

#include <webkit/webkit.h>

#include <string>

namespace corlune::shell {

// Keeps a real page in a webview when its page goes wrong, each time with one
// "[shell] " line that names an address by scheme and host only:
// - A failed load of the top document keeps the document the view shows,
//   never the engine's error page. When the engine has already put an empty
//   document in its place, the view goes back to the page before, or, with
//   nothing to go back to, loads the last document that finished loading
//   (the start page when none has).
// - When its web process ends, for any reason, the view loads `start_url`
//   again.
// Each of the two is bounded (see ReloadLimit); at the bound the view shows
// the start page's error screen instead (`start_url` with the query
// parameter screen=error), from which the user can retry. The error screen
// comes at most 3 times in a row (with no other load in between); past that
// the view stays as it is.
void recover_from_page_failures(WebKitWebView* view, std::string start_url);

// Takes the guards above off a view whose window is gone, so that nothing is
// loaded into it any more.
void remove_view_guards(WebKitWebView* view);

// The shell has no place for downloads: every download the session starts
// is cancelled before it has a file, with one "[shell] " line naming its
// address by scheme and host only.
void refuse_downloads(WebKitNetworkSession* session);

}  // namespace corlune::shell
