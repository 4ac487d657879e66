#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/result.hpp"

namespace corlune::shell {

// A navigation target as the navigation hook sees it: scheme lower case
// without ':', host lower case (IPv6 in brackets, never the port) or none.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  bool operator==(const ParsedUrl&) const = default;
};

// Splits an engine-given (already canonical) address into scheme and host.
ParsedUrl parse_navigation_url(std::string_view url);

// Asked on the main thread before every navigation of the top-level document
// and of frames, redirects included; false cancels the navigation.
using NavigationHook = std::function<bool(const ParsedUrl&)>;

enum class WindowTheme { System, Light, Dark };
enum class ThrottleMode { Default, Disabled };

struct PageScript {
  std::string source;
  bool main_frame_only = true;
};

// Where a window starts: a path of the packaged pages on the app scheme, or
// an outside address.
struct StartUrl {
  std::string path = "index.html";
  bool external = false;

  static StartUrl app_page(std::string path) { return StartUrl{std::move(path), false}; }
  static StartUrl external_url(std::string url) { return StartUrl{std::move(url), true}; }
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Everything a window is built from.
struct WindowSpec {
  std::string label;
  StartUrl start_url;
  std::string title;
  std::optional<LogicalSize> size;      // content size
  std::optional<LogicalSize> min_size;  // smallest content size
  bool resizable = true;
  bool decorated = true;
  // GTK 4 has no way to place a window; the window manager decides, so the
  // GTK backend records the wish and does nothing with it.
  bool centered = false;
  WindowTheme theme = WindowTheme::System;
  bool native_file_drop = true;
  ThrottleMode throttle = ThrottleMode::Default;
  std::vector<PageScript> page_scripts;
  NavigationHook navigation_hook;
  bool full_screen = false;
  // "#rrggbb": what the webview shows until its page first paints.
  std::optional<std::string> background_color;
};

// The platform webview of a window, given to tasks on the main thread.
class NativeWebview {
 public:
  virtual ~NativeWebview() = default;
  // Snapshots the visible area and calls `done` on the main thread with the
  // PNG bytes or an error text.
  virtual void take_snapshot_png(std::function<void(Result<std::string>)> done) = 0;
  // The address of the committed top-level document.
  virtual std::string uri() const = 0;
};

}  // namespace corlune::shell
