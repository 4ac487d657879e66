#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/api/call.hpp"
#include "shell/api/menu.hpp"
#include "shell/api/result.hpp"
#include "shell/api/window.hpp"

namespace corlune::shell {

class AppCore;
class Application;
class ApplicationHandle;
class Backend;
class Facility;

// A task started with spawn_async_task. Dropping the handle leaves the task
// running on its own.
class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  bool finished() const;
  // True when the task was never started (no worker thread could be made,
  // or there is no application): it will not run, and whatever it captured
  // is already released. The caller settles what the task would have.
  bool failed() const;
  // Returns once the task has finished or failed.
  void wait() const;

 private:
  std::shared_ptr<State> state_;
};

// A window with its one webview, registered under its label until closed.
class AppWindow {
 public:
  AppWindow(std::weak_ptr<AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  // Posts `task` to the main thread, where it receives the window's webview,
  // and returns at once. Fails only when posting fails (the task then never
  // runs). A window closed in between drops the task unrun.
  Result<void> run_with_native_webview(std::function<void(NativeWebview&)> task) const;

 private:
  std::weak_ptr<AppCore> core_;
  std::string label_;
};

// Builds one window, one setting per call.
class WindowBuilder {
 public:
  WindowBuilder(std::weak_ptr<AppCore> core, std::string label, StartUrl start);
  WindowBuilder& set_window_title(std::string title);
  WindowBuilder& set_window_size(double width, double height);
  WindowBuilder& set_min_window_size(double width, double height);
  WindowBuilder& set_user_resizable(bool on);
  WindowBuilder& set_decorated(bool on);
  WindowBuilder& center_window();
  WindowBuilder& set_window_theme(WindowTheme theme);
  WindowBuilder& disable_native_file_drop();
  WindowBuilder& set_throttle_mode(ThrottleMode mode);
  WindowBuilder& add_page_script(PageScript script);
  WindowBuilder& set_navigation_hook(NavigationHook hook);
  WindowBuilder& set_full_screen(bool on);
  // "#rrggbb" shown by the webview until its page first paints (default:
  // the window's own background).
  WindowBuilder& set_background_color(std::string color);
  // Main thread only. Creates the window, registers it under its label and
  // starts loading the start page.
  Result<AppWindow> build_window();
  const WindowSpec& spec() const { return spec_; }

 private:
  std::weak_ptr<AppCore> core_;
  WindowSpec spec_;
};

using MenuEventHandler = std::function<void(const ApplicationHandle&, const MenuSelection&)>;

// A copyable, reference-counted handle to the running application. Unless a
// method says otherwise it may be used from any thread.
class ApplicationHandle {
 public:
  explicit ApplicationHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Events to the documents of one window / to every listener. Any thread;
  // delivery happens on the main thread.
  Result<void> emit_event_to(std::string_view label, std::string_view event,
                             const Json& payload) const;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) const {
    return emit_event_to(label, event, payload);
  }
  Result<void> emit_all(std::string_view event, const Json& payload) const;

  std::optional<AppWindow> find_app_window(std::string_view label) const;

  // Ends the event loop, lets the facilities write what they hold, waits a
  // bounded time for the web processes and executes the program file
  // recorded at start again. From a worker thread it never returns; on the
  // main thread it returns and the restart follows when the loop ends.
  void restart_application() const;
  // True once restart_application was called: the process is on its way to
  // a restart. Any thread.
  bool restart_requested() const;
  // Ends the event loop; the process then exits with `code`.
  void exit(int code) const;

  Result<void> post_to_main_thread(std::function<void()> fn) const;
  TaskHandle spawn_async_task(std::function<void()> fn) const;
  // A task that settles `call`: when it ends with an exception, the call is
  // rejected with the exception's text (unless the task settled it first).
  TaskHandle spawn_async_task(const CallResolver& call, std::function<void()> fn) const;
  bool on_main_thread() const;

  const context::PackageIdentity& package_identity() const;
  const context::ShellConfig& shell_config() const;
  // The facility's entry of the plugin settings, or null.
  Json plugin_settings(std::string_view facility) const;
  // The per-user data folder: the user data dir followed by the identifier.
  // Not created here.
  std::filesystem::path data_dir() const;
  // "<scheme>://<host>/<path>" of the packaged pages.
  std::string app_url(std::string_view path) const;

  // Application menu (main thread).
  std::optional<MenuBar> current_application_menu() const;
  Result<MenuBar> default_application_menu() const;
  Result<std::vector<MenuEntry>> menu_entries(const MenuBar& bar) const;
  Result<std::vector<MenuEntry>> menu_entries(const MenuEntry& nested) const;
  Result<std::string> menu_item_text(const MenuEntry& item) const;
  Result<MenuEntry> new_custom_item(const std::string& id, const std::string& label,
                                    bool enabled = true,
                                    const std::optional<std::string>& accelerator = {}) const;
  Result<MenuEntry> take_menu_entry_at(const MenuEntry& nested, std::size_t position) const;
  Result<void> insert_menu_entry(const MenuEntry& nested, MenuEntry entry,
                                 std::size_t position) const;
  Result<void> install_app_menu(const MenuBar& bar) const;
  void add_menu_event_handler(MenuEventHandler handler) const;

  WindowBuilder new_window_builder(std::string label, StartUrl start = {}) const;

 protected:
  std::shared_ptr<AppCore> core_;

 private:
  // Gives the core's own code (its built-in facilities) and the core's tests
  // the state behind a handle: core_of in core/app_core.hpp.
  friend struct HandleCore;
};

// The ApplicationHandle of the application that owns the calling webview
// (one application per process). Cannot fail once build_application
// succeeded.
ApplicationHandle call_app_handle(const NativeCall& call);

// The application as build_application returns it and the start-up hook
// receives it.
class Application : public ApplicationHandle {
 public:
  using ApplicationHandle::ApplicationHandle;
  ApplicationHandle handle() const { return ApplicationHandle(core_); }
  // Runs the event loop (the start-up hook runs once when it is ready), then
  // lets the facilities write what they hold and returns the exit status
  // (0-255, as the parent process sees it: exit(-1) gives 255), or -1 when
  // a restart was asked (see perform_restart).
  int run_event_loop();
  // run_event_loop, then the restart or std::exit. Never returns. A setup
  // hook error ends the process with status 101.
  [[noreturn]] void enter_event_loop();
};

using SetupHook = std::function<Result<void>(Application&)>;
using CommandHandler = context::CommandHandler;

class ApplicationBuilder {
 public:
  ApplicationBuilder();
  explicit ApplicationBuilder(std::unique_ptr<Backend> backend);
  ApplicationBuilder(ApplicationBuilder&&) noexcept;
  ApplicationBuilder& operator=(ApplicationBuilder&&) noexcept;
  ~ApplicationBuilder();

  // Kept in order; build_application starts them in that order.
  ApplicationBuilder& register_facility(std::unique_ptr<Facility> facility);
  ApplicationBuilder& set_command_handler(CommandHandler handler);
  ApplicationBuilder& set_setup_hook(SetupHook hook);

  // Read access for tests and the core.
  const std::vector<std::unique_ptr<Facility>>& facilities() const { return facilities_; }

 private:
  friend Result<Application> build_application(ApplicationBuilder, context::AppContext);
  std::unique_ptr<Backend> backend_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
};

// A builder on the platform backend (make_platform_backend()).
ApplicationBuilder new_application_builder();
// A builder on a given backend.
ApplicationBuilder new_application_builder(std::unique_ptr<Backend> backend);

// Initialises the backend (no display: a ShellError), installs the standard
// menu, adds the built-in facilities "app" and "event" and starts every
// facility in order; a failed start is a ShellError.
Result<Application> build_application(ApplicationBuilder builder, context::AppContext context);

// The fatal report: one line "[fatal] <message>" on stderr, exit status 101.
[[noreturn]] void fatal_report(std::string_view message);

}  // namespace corlune::shell
