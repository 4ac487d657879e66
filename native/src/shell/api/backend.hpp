#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/access_gate.hpp"
#include "context/asset_server.hpp"
#include "shell/api/menu.hpp"
#include "shell/api/result.hpp"
#include "shell/api/window.hpp"

namespace corlune::shell {

// A script the backend adds to the documents of a window, in list order, at
// document start.
struct ScriptInjection {
  std::string source;
  bool main_frame_only = true;
};

// What the backend needs to set itself up.
struct BackendConfig {
  std::string identifier;    // application id, names the data folders
  std::string product_name;  // window menus, About panel
  std::string version;
  std::string app_scheme;    // "corlune"
  std::string app_host;      // "localhost"
  std::filesystem::path data_dir;  // per-user data folder (identifier included)
  // The bridge's relay: a script for the backend's own script world of each
  // top-level document, which posts to a message handler of that world.
  std::string bridge_world;
  std::string bridge_handler;
  std::string bridge_relay_script;
};

// One page call as the engine delivered it, before the gate.
struct PageCall {
  std::string window_label;
  context::IncomingCall call;
};

// The core's side, called by the backend on the main thread unless noted.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The event loop is ready (once per process).
  virtual void on_ready() = 0;
  // A call from the bridge of a top-level document. Its argument text is
  // the backend's and lives only until this returns.
  virtual void on_page_call(PageCall call) = 0;
  // A new top-level document was committed in the webview: its event
  // registrations end.
  virtual void on_document_committed(std::string_view webview_label) = 0;
  // A custom menu item was chosen.
  virtual void on_menu_selection(std::string_view id) = 0;
  // The window is gone (closed by the user or destroyed).
  virtual void on_window_closed(std::string_view label) = 0;
  // A request on the app scheme. Any thread (the backend calls it on a
  // worker and finishes the request on the main thread).
  virtual context::AssetResponse serve_app_request(std::string_view url,
                                                   std::string_view webview_url) = 0;
};

// The platform: the only place that touches the toolkit. Every method except
// post() and is_main_thread() is called on the main thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // Opens the display and creates the application. No display: a ShellError
  // (never an exit).
  virtual Result<void> initialize(BackendHost& host, const BackendConfig& config) = 0;
  // Runs the event loop until quit() or the last window closes; calls
  // host.on_ready() once when the loop is ready. Returns when the loop ends.
  virtual void run() = 0;
  virtual void quit() = 0;
  // Any thread: queues `fn` for the main thread. False when the loop has
  // ended and nothing will run it.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  // Creates the window and its webview with `scripts` (the shell's own
  // scripts first, then the window's page scripts) and starts loading
  // `start_url`. The webview's label is the window's label.
  virtual Result<void> create_window(const WindowSpec& spec, const std::string& start_url,
                                     const std::vector<ScriptInjection>& scripts) = 0;
  virtual Result<void> install_menu(const MenuBar& bar) = 0;
  // Runs `script` in the main world of the webview's top-level document.
  virtual Result<void> evaluate_script(std::string_view webview_label, std::string script) = 0;
  // Calls `task` with the window's webview now; false when there is none.
  virtual bool with_webview(std::string_view window_label,
                            const std::function<void(NativeWebview&)>& task) = 0;

  // After the loop has ended: take the windows down and give the web
  // processes up to `budget` to end.
  virtual void shutdown(std::chrono::milliseconds budget) = 0;

  // The menu operations the application uses; nullptr gives the model's own.
  virtual std::shared_ptr<MenuOps> menu_ops() { return nullptr; }
  // The per-user data folder root of the platform (without the identifier).
  virtual std::filesystem::path user_data_dir() const = 0;
};

// The platform backend (GTK 4 / WebKitGTK in the product), chosen at link
// time: corlune_shell_gtk defines it.
std::unique_ptr<Backend> make_platform_backend();

}  // namespace corlune::shell
