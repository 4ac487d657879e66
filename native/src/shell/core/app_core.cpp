/*
 * Runs the application around AppCore, which owns the platform backend, the app context, the
 * facilities and the window records. AppCore lives in a shared_ptr so that ApplicationHandle,
 * AppWindow and WindowBuilder can reach it strongly or weakly. build_application creates the core,
 * initializes the backend, installs the default menu, publishes the core for call_app_handle and
 * starts the facilities, in that order. Work asked for from other threads is posted to the
 * backend's main thread with a weak reference, so a task that runs after the core is gone does
 * nothing. enter_event_loop runs the loop, then either re-executes the process for a restart or
 * exits with the requested code.
 */
#include "shell/core/app_core.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "corlune/build_settings.hpp"
#include "corlune/shell_scripts.hpp"
#include "shell/api/oneshot.hpp"
#include "shell/core/builtin_facilities.hpp"
#include "shell/core/restart.hpp"

namespace corlune::shell {

namespace {

// Points to the most recently built core, for call_app_handle. It is weak so it never keeps a core
// alive on its own.
std::mutex g_current_mutex;
std::weak_ptr<AppCore> g_current;

ShellError no_application() { return ShellError::make("the application is gone"); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. Example: text "aXa", from "a", to "aa" gives "aaXa", then the search restarts
  // at 2, finds the 'a' at 3 and gives "aaXaa", then finds nothing.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Delivers now on the main thread; from any other thread, posts the delivery
// there. An empty label means every webview.
Result<void> deliver_on_main(const std::shared_ptr<AppCore>& core, std::string_view label,
                             std::string_view event, const Json& payload) {
  // On the main thread the result is the delivery's own result. Otherwise success means only that
  // the delivery was posted.
  if (core->backend().is_main_thread()) return core->deliver_event(label, event, payload);
  std::weak_ptr<AppCore> weak = core;
  bool posted = core->backend().post(
      [weak, label = std::string(label), event = std::string(event), payload] {
        if (auto c = weak.lock()) (void)c->deliver_event(label, event, payload);
      });
  if (!posted) return ShellError::make("the event loop has ended");
  return success();
}

}  // namespace

// Prints "[fatal] " plus the message and ends the process with status 101. std::_Exit skips atexit
// handlers and static destructors and does not flush stdio buffers.
void fatal_report(std::string_view message) {
  std::string line = "[fatal] ";
  line.append(message);
  line.push_back('\n');
  // One write, so the line is never interleaved with other output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(101);
}

// ---------------------------------------------------------------- AppCore

AppCore::AppCore(std::unique_ptr<Backend> backend, context::AppContext context)
    : backend_(std::move(backend)),
      context_(std::move(context)),
      authority_(std::make_unique<context::GuardedAuthority>(
          std::move(context_.access_authority))),
      invocation_key_(context::InvocationKey::generate()) {
  // Falls back to ModelMenuOps when the backend offers no menu operations, so menu_ops() can
  // always dereference.
  menu_ops_ = backend_->menu_ops();
  if (!menu_ops_) menu_ops_ = std::make_shared<ModelMenuOps>();

  const auto& cfg = context_.shell_config;
  config_.identifier = cfg.identifier;
  // Without a configured product name, the package's name is used.
  config_.product_name = cfg.product_name ? *cfg.product_name : context_.package_identity.name;
  config_.version = context_.package_identity.version.to_string();
  config_.app_scheme = std::string(settings::kAppScheme);
  config_.app_host = std::string(settings::kAppHost);
  config_.data_dir = context::app_data_dir(cfg, backend_->user_data_dir());
  config_.bridge_world = std::string(kBridgeWorldName);
  config_.bridge_handler = std::string(kBridgeHandlerName);
  config_.bridge_relay_script = bridge_relay_script();

  // The gate looks up facilities by name in gate_facilities_, which start_facilities fills. Until
  // then every lookup yields null.
  gate_handlers_.find_facility = [this](std::string_view name) -> const context::Facility* {
    auto it = gate_facilities_.find(name);
    return it == gate_facilities_.end() ? nullptr : &it->second;
  };
  gate_handlers_.dispatch_command = [this](NativeCall call) {
    // With no command handler set, every command is reported as not handled.
    return command_handler ? command_handler(std::move(call)) : false;
  };
}

AppCore::~AppCore() = default;

Result<void> AppCore::initialize_backend() { return backend_->initialize(*this, config_); }

Result<void> AppCore::start_facilities(std::vector<std::unique_ptr<Facility>> registered) {
  // The start order is the app facility, the event facility, the namespace-only facilities, then
  // the caller's registered ones.
  facilities_.push_back(make_app_facility());
  facilities_.push_back(make_event_facility());
  for (auto& f : make_namespace_only_facilities()) facilities_.push_back(std::move(f));
  for (auto& f : registered) facilities_.push_back(std::move(f));

  // shared_from_this needs the core to be owned by a shared_ptr already, which build_application
  // does before calling this.
  ApplicationHandle handle(shared_from_this());
  for (auto& f : facilities_) {
    const std::string name = f->name();
    Json settings = context::plugin_settings_for(context_.shell_config.plugins, name);
    auto started = f->start(settings, handle);
    // The first failure stops the loop. Facilities started before it stay in facilities_ with
    // their gate entries.
    if (!started) {
      return ShellError::make("failed to start facility " + name + ": " + started.error().display,
                              "facility " + name + " failed to start: " + started.error().debug);
    }
    Facility* raw = f.get();
    // A later facility with the same name replaces the earlier gate entry. The raw pointer stays
    // valid because facilities_ owns the facility for the core's lifetime. current_caller_ is read
    // when the call runs, not when the entry is made.
    gate_facilities_.insert_or_assign(name, [this, raw](NativeCall&& call) {
      return raw->handle(std::move(call), current_caller_);
    });
  }
  return success();
}

void AppCore::facilities_before_exit() {
  for (auto& f : facilities_) f->before_exit();
}

void AppCore::on_ready() {
  if (setup_ran_) return;  // a second launch re-activates; the hook runs once
  setup_ran_ = true;
  if (!setup_hook) return;
  Application app(shared_from_this());
  auto r = setup_hook(app);
  // A failed setup hook ends the process through fatal_report with status 101.
  if (!r) {
    fatal_report("Failed to setup app: error encountered during setup hook: " + r.error().display);
  }
}

void AppCore::on_page_call(PageCall pc) {
  auto it = windows_.find(pc.window_label);
  // A label with no window record gets a local mutex that lives only for this call, so such calls
  // are not serialized with each other.
  std::mutex unregistered_mutex;
  std::mutex& mutex = it != windows_.end() ? *it->second.mutex : unregistered_mutex;
  // Set around the gate call so facility handlers see which window and webview made it, and
  // cleared afterwards.
  current_caller_ = CallerInfo{pc.window_label, pc.call.webview_label};
  context::handle_native_call(*authority_, invocation_key_, gate_handlers_,
                              context::CallingWindow{mutex, pc.window_label}, std::move(pc.call));
  current_caller_ = CallerInfo{};
}

void AppCore::on_document_committed(std::string_view webview_label) {
  // A new committed document drops the event registry's entries for that webview.
  events_.clear_webview(webview_label);
}

void AppCore::on_menu_selection(std::string_view id) {
  ApplicationHandle handle(shared_from_this());
  MenuSelection selection{std::string(id)};
  // Copying also keeps the loop valid if a handler pushes onto menu_handlers. The added handler
  // first runs on the next selection.
  auto handlers = menu_handlers;  // a handler may add another
  for (auto& h : handlers) h(handle, selection);
}

void AppCore::on_window_closed(std::string_view label) {
  events_.clear_webview(label);
  // Removing the record makes has_window false and frees the label for a new build_window.
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

context::AssetResponse AppCore::serve_app_request(std::string_view url,
                                                  std::string_view webview_url) {
  // With no embedded asset table, every app-scheme request gets 404.
  if (!context_.asset_table) {
    context::AssetResponse r;
    r.status = 404;
    return r;
  }
  return context::serve_embedded_asset(*context_.asset_table, context_.shell_config.app.security,
                                       context::AssetRequest{url, webview_url});
}

std::vector<ScriptInjection> AppCore::document_scripts(const WindowSpec& spec) const {
  std::vector<ScriptInjection> out;
  // The bridge, the facility scripts and the global API scripts go to the main frame only (true).
  // Page scripts keep their own main_frame_only flag.
  out.push_back({std::string(BRIDGE_SCRIPT), true});
  for (const auto& f : facilities_) {
    if (auto s = f->init_script()) out.push_back({*s, true});
  }
  // Global API scripts are added only when the config exposes the API and the context supplies the
  // scripts.
  if (context_.shell_config.app.expose_global_api && context_.global_api_scripts) {
    for (auto s : *context_.global_api_scripts) out.push_back({std::string(s), true});
  }
  for (const auto& p : spec.page_scripts) out.push_back({p.source, p.main_frame_only});
  return out;
}

std::string AppCore::bridge_relay_script() const {
  std::string s(BRIDGE_RELAY_SCRIPT);
  replace_all(s, "__CORLUNE_INVOCATION_KEY__", invocation_key_.text_for_bridge());
  replace_all(s, "__CORLUNE_HANDLER__", kBridgeHandlerName);
  return s;
}

Result<void> AppCore::deliver_event(std::string_view webview_label, std::string_view event,
                                    const Json& payload) {
  // Each script's evaluation result is discarded, so this always reports success.
  for (auto& [label, script] : events_.delivery_scripts(webview_label, event, payload)) {
    (void)backend_->evaluate_script(label, std::move(script));
  }
  return success();
}

bool AppCore::has_window(std::string_view label) const { return windows_.contains(label); }

Result<AppWindow> AppCore::build_window(const WindowSpec& spec) {
  if (!backend_->is_main_thread()) {
    return ShellError::make("windows can only be built on the main thread");
  }
  if (spec.label.empty()) return ShellError::make("a window needs a label");
  if (windows_.contains(spec.label)) {
    return ShellError::make("a window labelled " + spec.label + " already exists");
  }
  // External starts use the address as given. App pages become app_url(path), for example
  // "index.html" becomes "<scheme>://<host>/index.html".
  const std::string url = spec.start_url.external
                              ? spec.start_url.path
                              : ApplicationHandle(shared_from_this()).app_url(spec.start_url.path);
  auto created = backend_->create_window(spec, url, document_scripts(spec));
  if (!created) return created.error();
  // The record is added only after the backend has created the window, so a failed build leaves
  // the label free.
  windows_.emplace(spec.label, WindowRecord{std::make_unique<std::mutex>(), spec.label});
  return AppWindow(weak_from_this(), spec.label);
}

void AppCore::request_quit() {
  if (backend_->is_main_thread()) {
    backend_->quit();
  } else {
    std::weak_ptr<AppCore> weak = weak_from_this();
    // If the loop has already ended, the post fails and the request is silently dropped.
    backend_->post([weak] {
      if (auto core = weak.lock()) core->backend_->quit();
    });
  }
}

// ------------------------------------------------------- ApplicationHandle

Result<void> ApplicationHandle::emit_event_to(std::string_view label, std::string_view event,
                                              const Json& payload) const {
  if (!core_) return no_application();
  if (label.empty()) return ShellError::make("an event target needs a label");
  if (!is_valid_event_name(event)) {
    return ShellError::make("invalid event name", "invalid event name: " + std::string(event));
  }
  // Only on the main thread can the window table be read. From other threads the label is not
  // checked here.
  if (core_->backend().is_main_thread() && !core_->has_window(label)) {
    return ShellError::make("no window labelled " + std::string(label));
  }
  return deliver_on_main(core_, label, event, payload);
}

Result<void> ApplicationHandle::emit_all(std::string_view event, const Json& payload) const {
  if (!core_) return no_application();
  if (!is_valid_event_name(event)) {
    return ShellError::make("invalid event name", "invalid event name: " + std::string(event));
  }
  // The empty label makes delivery go to every webview.
  return deliver_on_main(core_, "", event, payload);
}

std::optional<AppWindow> ApplicationHandle::find_app_window(std::string_view label) const {
  if (!core_) return std::nullopt;
  if (core_->backend().is_main_thread()) {
    if (!core_->has_window(label)) return std::nullopt;
    return AppWindow(core_, std::string(label));
  }
  // From a worker: ask the main thread and wait for its answer.
  auto [tx, rx] = one_shot_channel<bool>();
  // std::function needs a copyable callable and the sender is move-only, so it is shared through a
  // pointer.
  auto slot = std::make_shared<OneShotSender<bool>>(std::move(tx));
  std::weak_ptr<AppCore> weak = core_;
  bool posted = core_->backend().post([weak, slot, label = std::string(label)] {
    auto core = weak.lock();
    slot->send(core && core->has_window(label));
  });
  // Dropping the caller's share leaves the posted task as the only owner. If that task is
  // destroyed without running, the sender's destructor closes the channel and recv returns nothing
  // instead of blocking forever.
  slot.reset();
  if (!posted) return std::nullopt;
  auto found = rx.recv();
  if (!found || !*found) return std::nullopt;
  return AppWindow(core_, std::string(label));
}

void ApplicationHandle::restart_application() const {
  if (!core_) return;
  // The flag is set before quitting so run_event_loop sees it once the loop ends.
  core_->restart_requested = true;
  bool main = core_->backend().is_main_thread();
  core_->request_quit();
  // On the main thread the call returns and the loop ends normally. A worker thread instead blocks
  // until the process is replaced or exits.
  if (main) return;
  // The restart replaces the whole process; this thread waits for it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool ApplicationHandle::restart_requested() const {
  return core_ && core_->restart_requested.load();
}

void ApplicationHandle::exit(int code) const {
  if (!core_) return;
  // Only the low 8 bits reach the parent, for example exit(256) gives 0 and exit(-1) gives 255.
  core_->exit_code = code;
  core_->request_quit();
}

Result<void> ApplicationHandle::post_to_main_thread(std::function<void()> fn) const {
  if (!core_) return no_application();
  if (!core_->backend().post(std::move(fn))) return ShellError::make("the event loop has ended");
  return success();
}

TaskHandle ApplicationHandle::spawn_async_task(std::function<void()> fn) const {
  // An empty handle yields a default TaskHandle and runs nothing.
  if (!core_) return TaskHandle();
  return core_->workers().spawn(std::move(fn));
}

TaskHandle ApplicationHandle::spawn_async_task(const CallResolver& call,
                                               std::function<void()> fn) const {
  if (!core_) return TaskHandle();
  return core_->workers().spawn(std::move(fn), call);
}

bool ApplicationHandle::on_main_thread() const {
  return core_ && core_->backend().is_main_thread();
}

const context::PackageIdentity& ApplicationHandle::package_identity() const {
  // These two accessors do not check for a core, so the handle must refer to a live application.
  return core_->context().package_identity;
}

const context::ShellConfig& ApplicationHandle::shell_config() const {
  return core_->context().shell_config;
}

Json ApplicationHandle::plugin_settings(std::string_view facility) const {
  if (!core_) return Json();
  return context::plugin_settings_for(core_->context().shell_config.plugins, facility);
}

std::filesystem::path ApplicationHandle::data_dir() const {
  if (!core_) return {};
  return core_->config().data_dir;
}

std::string ApplicationHandle::app_url(std::string_view path) const {
  // Needs no core, so it works on an empty handle too. A slash is added when missing: "a" and "/a"
  // both give "<scheme>://<host>/a", and "" gives "<scheme>://<host>/".
  std::string url = std::string(settings::kAppScheme) + "://" + std::string(settings::kAppHost);
  if (path.empty() || path.front() != '/') url.push_back('/');
  url.append(path);
  return url;
}

std::optional<MenuBar> ApplicationHandle::current_application_menu() const {
  if (!core_) return std::nullopt;
  return core_->current_menu;
}

Result<MenuBar> ApplicationHandle::default_application_menu() const {
  if (!core_) return no_application();
  return core_->menu_ops().default_application_menu(core_->config().product_name);
}

Result<std::vector<MenuEntry>> ApplicationHandle::menu_entries(const MenuBar& bar) const {
  if (!core_) return no_application();
  return core_->menu_ops().menu_entries(bar);
}

Result<std::vector<MenuEntry>> ApplicationHandle::menu_entries(const MenuEntry& nested) const {
  if (!core_) return no_application();
  return core_->menu_ops().menu_entries(nested);
}

Result<std::string> ApplicationHandle::menu_item_text(const MenuEntry& item) const {
  if (!core_) return no_application();
  return core_->menu_ops().menu_item_text(item);
}

Result<MenuEntry> ApplicationHandle::new_custom_item(
    const std::string& id, const std::string& label, bool enabled,
    const std::optional<std::string>& accelerator) const {
  if (!core_) return no_application();
  return core_->menu_ops().new_custom_item(id, label, enabled, accelerator);
}

Result<MenuEntry> ApplicationHandle::take_menu_entry_at(const MenuEntry& nested,
                                                        std::size_t position) const {
  if (!core_) return no_application();
  return core_->menu_ops().take_menu_entry_at(nested, position);
}

Result<void> ApplicationHandle::insert_menu_entry(const MenuEntry& nested, MenuEntry entry,
                                                  std::size_t position) const {
  if (!core_) return no_application();
  return core_->menu_ops().insert_menu_entry(nested, std::move(entry), position);
}

Result<void> ApplicationHandle::install_app_menu(const MenuBar& bar) const {
  if (!core_) return no_application();
  auto r = core_->backend().install_menu(bar);
  if (!r) return r;
  // The current menu is recorded only after the backend accepted the install.
  core_->current_menu = bar;
  return success();
}

void ApplicationHandle::add_menu_event_handler(MenuEventHandler handler) const {
  if (core_) core_->menu_handlers.push_back(std::move(handler));
}

WindowBuilder ApplicationHandle::new_window_builder(std::string label, StartUrl start) const {
  return WindowBuilder(core_, std::move(label), std::move(start));
}

ApplicationHandle call_app_handle(const NativeCall&) {
  // The call itself is ignored. The result is an empty handle when no core was published or the
  // published one is gone.
  std::lock_guard lock(g_current_mutex);
  return ApplicationHandle(g_current.lock());
}

// ------------------------------------------------------------ Application

int Application::run_event_loop() {
  // Blocks until the loop quits, then runs every facility's before_exit and gives the backend up
  // to 2000 ms to shut down.
  core_->backend().run();
  core_->facilities_before_exit();
  core_->backend().shutdown(std::chrono::milliseconds(2000));
  if (core_->restart_requested) return -1;
  // The status as the parent sees it (exit(-1) gives 255): never the -1 of
  // a restart.
  return core_->exit_code.load() & 0xff;
}

void Application::enter_event_loop() {
  int status = run_event_loop();
  // std::_Exit does not flush stdio, so buffered output is written here first.
  std::fflush(nullptr);
  // Only restart_application restarts, whatever code exit was given.
  if (core_->restart_requested) {
    // Any return from exec_start_record is treated as a failed restart, and its text is reported
    // fatally.
    std::string why = exec_start_record(start_record());
    fatal_report("restart failed: " + why);
  }
  std::_Exit(status);
}

// ------------------------------------------------------ windows, builder

Result<void> AppWindow::run_with_native_webview(std::function<void(NativeWebview&)> task) const {
  auto core = core_.lock();
  if (!core) return no_application();
  std::weak_ptr<AppCore> weak = core;
  // The task is posted even from the main thread, so it always runs later. Success means only that
  // it was queued.
  bool posted = core->backend().post([weak, label = label_, task = std::move(task)] {
    if (auto c = weak.lock()) c->backend().with_webview(label, task);
  });
  if (!posted) return ShellError::make("the event loop has ended");
  return success();
}

// The spec starts with WindowSpec's defaults. The setters below only edit spec_, and nothing
// reaches the backend until build_window.
WindowBuilder::WindowBuilder(std::weak_ptr<AppCore> core, std::string label, StartUrl start)
    : core_(std::move(core)) {
  spec_.label = std::move(label);
  spec_.start_url = std::move(start);
}

WindowBuilder& WindowBuilder::set_window_title(std::string title) {
  spec_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::set_window_size(double width, double height) {
  spec_.size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::set_min_window_size(double width, double height) {
  spec_.min_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::set_user_resizable(bool on) {
  spec_.resizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::set_decorated(bool on) {
  spec_.decorated = on;
  return *this;
}
WindowBuilder& WindowBuilder::center_window() {
  spec_.centered = true;
  return *this;
}
WindowBuilder& WindowBuilder::set_window_theme(WindowTheme theme) {
  spec_.theme = theme;
  return *this;
}
WindowBuilder& WindowBuilder::disable_native_file_drop() {
  spec_.native_file_drop = false;
  return *this;
}
WindowBuilder& WindowBuilder::set_throttle_mode(ThrottleMode mode) {
  spec_.throttle = mode;
  return *this;
}
WindowBuilder& WindowBuilder::add_page_script(PageScript script) {
  spec_.page_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::set_navigation_hook(NavigationHook hook) {
  spec_.navigation_hook = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::set_full_screen(bool on) {
  spec_.full_screen = on;
  return *this;
}
WindowBuilder& WindowBuilder::set_background_color(std::string color) {
  spec_.background_color = std::move(color);
  return *this;
}

// Fails once the application is gone. Otherwise the core's checks apply: main thread, a non-empty
// label, and no window with that label yet.
Result<AppWindow> WindowBuilder::build_window() {
  auto core = core_.lock();
  if (!core) return no_application();
  return core->build_window(spec_);
}

ApplicationBuilder::ApplicationBuilder() = default;
ApplicationBuilder::ApplicationBuilder(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)) {}
ApplicationBuilder::ApplicationBuilder(ApplicationBuilder&&) noexcept = default;
ApplicationBuilder& ApplicationBuilder::operator=(ApplicationBuilder&&) noexcept = default;
ApplicationBuilder::~ApplicationBuilder() = default;

ApplicationBuilder& ApplicationBuilder::register_facility(std::unique_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}
ApplicationBuilder& ApplicationBuilder::set_command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}
ApplicationBuilder& ApplicationBuilder::set_setup_hook(SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}

ApplicationBuilder new_application_builder(std::unique_ptr<Backend> backend) {
  (void)start_record();
  return ApplicationBuilder(std::move(backend));
}

Result<Application> build_application(ApplicationBuilder builder, context::AppContext context) {
  (void)start_record();
  if (!builder.backend_) return ShellError::make("no platform backend");
  // The core takes the backend, so a builder used here is left with no backend.
  auto core = std::make_shared<AppCore>(std::move(builder.backend_), std::move(context));
  core->command_handler = std::move(builder.command_handler_);
  core->setup_hook = std::move(builder.setup_hook_);

  auto init = core->initialize_backend();
  if (!init) return init.error();

  ApplicationHandle handle(core);
  auto menu = handle.default_application_menu();
  if (!menu) return menu.error();
  auto installed = handle.install_app_menu(menu.value());
  if (!installed) return installed.error();

  {
    std::lock_guard lock(g_current_mutex);
    g_current = core;
  }
  auto started = core->start_facilities(std::move(builder.facilities_));
  if (!started) return started.error();
  return Application(core);
}

}  // namespace corlune::shell
