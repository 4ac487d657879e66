// How a window's web view is set up in the engine, and what it shows before
// its page has drawn: the page cache, the GPU, background throttling, and the
// background colours of the widget and the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

#include "shell/api/window.hpp"

namespace corlune::shell {

// The settings of a new window's web view (the caller owns the reference).
// `packaged_start`: the view starts on a packaged page of the app scheme.
// When background throttling cannot be turned off as `throttle` asks, one
// "[shell] " line on stderr says so.
WebKitSettings* new_view_settings(ThrottleMode throttle, bool packaged_start);

// Once a page from elsewhere has replaced the packaged ones: that page gets
// the engine's default back. Not earlier, so that a packaged page whose
// navigation fails stays as it was drawn.
void restore_hardware_acceleration(WebKitWebView* view);

// Until its web process has painted, a view draws nothing of its own: the
// widget's own background `color` ("#rrggbb") shows in its place.
void set_widget_background(GtkWidget* view, const std::string& color);

// What the engine paints under a page until the page has drawn its own
// background: `packaged` while a packaged page shows (the wrapper page's
// colour, so that no white frame comes before it), the engine's default,
// opaque white, for pages from elsewhere (nullptr).
void set_page_base_color(WebKitWebView* view, const GdkRGBA* packaged);

}  // namespace corlune::shell
